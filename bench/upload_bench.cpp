// Uploading 200 photos of 5 MB through upload_batch (targets, storage posts three at a time,
// confirmation, booking) to a loopback service and storage, against:
// - the floor: a bare client doing exactly the cycle the design asks for (upload_floor.h), on the same
//   store rows and the same peers, reading each photo whole before its post as the program must; and the
//   same floor streaming each file as it sends, which the program may not do (what reading whole costs);
// - the curl program posting the same files as the same multipart form to the same storage, three at a
//   time (what a user might run instead). It is a process of its own: its wall time says nothing on a
//   loaded machine, where the column "cpu_client" (the uploader's own CPU per iteration: the program's
//   threads, the floor, or the curl process, without the loopback peers) still compares the work done.
// Every side has the columns "cpu_client" and "cpu_all" (the peers included); the ratios compare wall
// time and cpu_client.
// The loopback peers answer with TCP_NODELAY, as real servers do: without it a small reply written in
// two pieces waits for the client's delayed ACK (Nagle), which only the engine's many service calls meet.
#include <httplib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "photo_files.h"
#include "ratio.h"
#include "upload_floor.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zu::bench::env_or;

constexpr int kPhotos = 200;
constexpr std::size_t kPhotoSize = 5 * 1000 * 1000;

const fs::path g_root = env_or("ZU_BENCH_ENGINE_DIR", "/tmp/zu-bench-engine");
std::vector<std::string> g_photos;
std::atomic<int> g_stored{0};
std::atomic<long long> g_stored_bytes{0};
std::atomic<int> g_next_uuid{0};

class LoopbackService {
  public:
    LoopbackService() {
        server_.Post("/connect/upload-urls", [this](const httplib::Request& req, httplib::Response& res) {
            const json body = json::parse(req.body, nullptr, false);
            json uploads = json::array();
            for (std::size_t i = 0; i < body["files"].size(); ++i) {
                std::string uuid = std::to_string(++g_next_uuid);
                uuid.insert(0, 1, 'z');
                uploads.push_back({{"zorbet_uuid", uuid},
                                   {"url", base() + "/storage/" + uuid},
                                   {"fields", {{"key", uuid}}}});
            }
            res.set_content(json{{"data", {{"uploads", uploads}}}}.dump(), "application/json");
        });
        server_.Post(R"(/storage/(.+))", [](const httplib::Request& req, httplib::Response& res) {
            if (req.has_file("file")) {
                ++g_stored;
                g_stored_bytes += static_cast<long long>(req.get_file_value("file").content.size());
            }
            res.status = 204;
        });
        server_.Post("/connect/upload-complete", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"data":{"missing":[]}})", "application/json");
        });
        server_.set_tcp_nodelay(true);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() does nothing to a server that is not listening yet, which would then listen for ever and
        // keep the destructor's join waiting (a run whose filter matches no benchmark ends at once).
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~LoopbackService() {
        server_.stop();
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

LoopbackService* g_service = nullptr;

void make_photos() {
    g_photos = zu::bench::make_photo_files(g_root / "upload-photos", kPhotos, kPhotoSize, 11, "IMG_", 5000);
}

constexpr const char* kToken = "zu_abcdefghijklmnopqrstu";

// CPU seconds of this process (the loopback peers included) and of its waited-for children.
double cpu_all_seconds() {
    double total = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u{};
        getrusage(who, &u);
        total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                 static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

// The loopback peers' threads: every thread of the process but the main one once the peers have answered
// a request (nothing else has started a thread by then).
std::vector<pid_t> g_peer_threads;

void note_peer_threads() {
    CURL* h = curl_easy_init();
    const std::string url = g_service->base() + "/connect/upload-complete";
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "{}");
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
    if (curl_easy_perform(h) != CURLE_OK) std::abort();
    curl_easy_cleanup(h);
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        const pid_t tid = std::stoi(task.path().filename().string());
        if (tid != gettid()) g_peer_threads.push_back(tid);
    }
}

// The CPU seconds the loopback peers' threads have used, read from each thread's own clock.
double peer_cpu_seconds() {
    double total = 0;
    for (const pid_t tid : g_peer_threads) {
        const auto clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);  // its CPU clock
        timespec t{};
        if (clock_gettime(clock, &t) == 0)
            total += static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    }
    return total;
}

// The timed parts' CPU, in ms per iteration, as two counters: "cpu_all", of every thread and child
// process, the loopback peers included; "cpu_client", the same without the peers: what the uploader
// itself (the program's threads, the floor, or the curl process) spent.
class CpuAll {
  public:
    void resume() {
        from_ = cpu_all_seconds();
        peers_from_ = peer_cpu_seconds();
    }
    void pause() {
        const double peers = peer_cpu_seconds() - peers_from_;
        all_ += cpu_all_seconds() - from_;
        client_ += cpu_all_seconds() - from_ - peers;
    }
    void report(benchmark::State& state) const {
        const auto per = [&state](double seconds) {
            return benchmark::Counter(seconds * 1e3 / static_cast<double>(state.iterations()));
        };
        state.counters["cpu_all"] = per(all_);
        state.counters["cpu_client"] = per(client_);
    }

  private:
    double from_ = 0, peers_from_ = 0, all_ = 0, client_ = 0;
};

// A fresh store in data with every photo queued for one connected event, as after the scan.
void queued_store(const fs::path& data) {
    fs::remove_all(data);
    auto store = zu::Store::open(data);
    if (!store || !store->save_connection(zu::LinkInfo{"EV", "E", "S", "L"})) std::abort();
    for (int i = 0; i < kPhotos; ++i) {
        if (!store->insert_file(g_photos[i], kPhotoSize, 1, std::to_string(i), "EV", zu::FileStatus::Queued, ""))
            std::abort();
    }
}

void BM_UploadEngine(benchmark::State& state) {
    const fs::path data = g_root / "upload";
    CpuAll cpu;
    for (auto _ : state) {
        state.PauseTiming();
        queued_store(data);
        zu::EngineOptions options;
        options.data_dir = data;
        options.api_base_url = g_service->base();
        options.card_mount_roots = {g_root / "media"};
        auto engine = zu::Engine::create(options);
        if (!engine) std::abort();
        if (!(*engine)->connect(zu::LinkInfo{"EV", "E", "S", "L"}, kToken)) std::abort();
        g_stored = 0;
        cpu.resume();
        state.ResumeTiming();

        while ((*engine)->upload_batch() > 0) {
        }

        state.PauseTiming();
        cpu.pause();
        if (g_stored != kPhotos || (*engine)->status().counts.uploaded != kPhotos)
            state.SkipWithError("not all");
        engine->reset();
        state.ResumeTiming();
    }
    cpu.report(state);
    state.SetBytesProcessed(state.iterations() * kPhotos * static_cast<std::int64_t>(kPhotoSize));
}

void BM_UploadFloor(benchmark::State& state, zu::bench::UploadFloor::Body body) {
    const fs::path data = g_root / "upload-floor";
    CpuAll cpu;
    for (auto _ : state) {
        state.PauseTiming();
        queued_store(data);
        auto floor = std::make_unique<zu::bench::UploadFloor>((data / "uploader.db").string(),
                                                              g_service->base(), kToken, body);
        g_stored = 0;
        cpu.resume();
        state.ResumeTiming();

        const auto uploaded = floor->run();

        state.PauseTiming();
        cpu.pause();
        if (!uploaded || *uploaded != kPhotos || g_stored != kPhotos)
            state.SkipWithError(floor->error().c_str());
        floor.reset();
        state.ResumeTiming();
    }
    cpu.report(state);
    state.SetBytesProcessed(state.iterations() * kPhotos * static_cast<std::int64_t>(kPhotoSize));
}

void BM_UploadCurl(benchmark::State& state) {
    const fs::path config = g_root / "upload-curl.cfg";
    {
        std::ofstream out(config);
        for (int i = 0; i < kPhotos; ++i) {
            std::string uuid = std::to_string(i);
            uuid.insert(0, 1, 'c');
            out << "url = \"" << g_service->base() << "/storage/" << uuid << "\"\n"
                << "form = \"key=" << uuid << "\"\n"
                << "form = \"file=@" << g_photos[i] << ";type=image/jpeg\"\n"
                << "output = \"/dev/null\"\n";
            if (i + 1 < kPhotos) out << "next\n";
        }
    }
    std::vector<std::string> args = {"curl", "--silent", "--parallel",   "--parallel-max",
                                     "3",    "--config", config.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    CpuAll cpu;
    for (auto _ : state) {
        g_stored = 0;
        cpu.resume();
        pid_t pid = 0;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) std::abort();
        int status = 0;
        waitpid(pid, &status, 0);
        cpu.pause();
        state.PauseTiming();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || g_stored != kPhotos)
            state.SkipWithError("curl");
        state.ResumeTiming();
    }
    cpu.report(state);
    state.SetLabel("a process of its own: under load compare cpu_client, not the time");
    state.SetBytesProcessed(state.iterations() * kPhotos * static_cast<std::int64_t>(kPhotoSize));
}

// Where the time goes: the API client's storage driver alone, all 200 files three at a time, with no
// store, no target request and no confirmation.
void BM_UploadDriver(benchmark::State& state) {
    auto api = zu::ApiClient::create(g_service->base());
    if (!api) std::abort();
    std::vector<zu::StorageJob> jobs;
    for (int i = 0; i < kPhotos; ++i) {
        std::string uuid = std::to_string(i);
        uuid.insert(0, 1, 'd');
        std::string url = g_service->base();
        url.append("/storage/").append(uuid);
        jobs.push_back(zu::StorageJob{g_photos[i], static_cast<std::int64_t>(fs::file_size(g_photos[i])),
                                      zu::UploadTarget{uuid, url, {{"key", uuid}}},
                                      fs::path(g_photos[i]).filename().string()});
    }
    CpuAll cpu;
    for (auto _ : state) {
        g_stored = 0;
        int ok = 0;
        cpu.resume();
        zu::upload_all_to_storage(**api, jobs, 3,
                                  [&ok](std::size_t, zu::ApiResult<void> r) { ok += r ? 1 : 0; });
        cpu.pause();
        state.PauseTiming();
        if (ok != kPhotos || g_stored != kPhotos) state.SkipWithError("driver");
        state.ResumeTiming();
    }
    cpu.report(state);
    state.SetBytesProcessed(state.iterations() * kPhotos * static_cast<std::int64_t>(kPhotoSize));
}

void once(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(1)->Repetitions(5);
}

BENCHMARK(BM_UploadEngine)->Apply(once);
BENCHMARK_CAPTURE(BM_UploadFloor, whole, zu::bench::UploadFloor::Body::whole)->Apply(once);
BENCHMARK_CAPTURE(BM_UploadFloor, streamed, zu::bench::UploadFloor::Body::streamed)->Apply(once);
BENCHMARK(BM_UploadCurl)->Apply(once);
BENCHMARK(BM_UploadDriver)->Apply(once);

}  // namespace

int main(int argc, char** argv) {
    fs::create_directories(g_root / "media");
    make_photos();
    LoopbackService service;
    g_service = &service;
    note_peer_threads();
    return zu::bench::run_with_median_ratios(
        argc, argv,
        {{"BM_UploadEngine", "BM_UploadFloor/whole"},
         {"BM_UploadEngine", "BM_UploadFloor/whole", "cpu_client"},
         {"BM_UploadFloor/whole", "BM_UploadFloor/streamed"},
         {"BM_UploadFloor/whole", "BM_UploadFloor/streamed", "cpu_client"},
         {"BM_UploadEngine", "BM_UploadCurl", "cpu_client"},
         {"BM_UploadDriver", "BM_UploadCurl", "cpu_client"}});
}
