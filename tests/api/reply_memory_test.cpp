// What one service reply may cost the process in memory: at most 32 MiB more at its peak, and nothing of it
// resident once it is read. Each reply is measured in a child process of its own, so that nothing else the
// suite did counts; it comes twice, since the allocator changes its ways after a first large block.
//
// Under a sanitizer the allocator is the sanitizer's: its quarantine keeps what is freed, and its shadow
// memory counts in the resident size. There the peak is counted through the allocator's hooks (every block
// of every thread, live at the same time), and what stays resident cannot be seen; without one, the peak
// is the process's own high-water mark (VmHWM) and what stays is its resident size (VmRSS).
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "api/api.h"
#include "api_test_util.h"
#include "common/bounded_json.h"
#include "log_lines.h"
#include "raw_server.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZU_SANITIZED_ALLOCATOR 1
// The sanitizers' allocator interface (g++ ships no header for it).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void*, std::size_t),
                                              void (*on_free)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* block);
}
#endif

namespace zu {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::int64_t kMiB = 1 << 20;

#ifdef ZU_SANITIZED_ALLOCATOR
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

void on_malloc(const volatile void*, std::size_t size) {
    const std::int64_t now = live_bytes += static_cast<std::int64_t>(size);
    std::int64_t peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
}
void on_free(const volatile void* block) {
    live_bytes -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(block));
}
#else
// A line of /proc/self/status, in bytes.
std::int64_t status_bytes(const std::string& key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1)) * 1024;
    }
    return -1;
}
#endif

struct Usage {
    std::int64_t peak = -1;  // the most memory held while the reply was read, over what was held before
    std::int64_t kept = -1;  // resident after it, over before; -1 when it cannot be seen
    bool outcome_ok = false;
};

// In a child process: `prepare` sets up the call and makes a first small one (what that costs is not the
// reply's); the call then runs twice, measured: the second time meets the allocator as the first left it.
Usage measure(const std::function<std::function<bool()>()>& prepare) {
    int out[2];
    if (::pipe(out) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        Usage usage;
        auto call = prepare();
#ifdef ZU_SANITIZED_ALLOCATOR
        if (__sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) == 0) ::_exit(2);
        const std::int64_t before = live_bytes.load();
        peak_bytes = before;
        usage.outcome_ok = call() && call();
        usage.peak = peak_bytes.load() - before;
#else
        // What the test process had freed is still resident in the child: reused, it would hide what the
        // reply takes; given back later, it would hide what the reply keeps.
        malloc_trim(0);
        const std::int64_t before = status_bytes("VmRSS");
        std::ofstream("/proc/self/clear_refs") << "5";  // the high-water mark starts again from here
        usage.outcome_ok = call() && call();
        usage.peak = status_bytes("VmHWM") - before;
        usage.kept = status_bytes("VmRSS") - before;
#endif
        call = nullptr;  // its server's threads end before the process does
        const bool written = ::write(out[1], &usage, sizeof usage) == static_cast<ssize_t>(sizeof usage);
        ::_exit(written ? 0 : 3);
    }
    ::close(out[1]);
    Usage usage;
    const bool read = ::read(out[0], &usage, sizeof usage) == static_cast<ssize_t>(sizeof usage);
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(read && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed: " << status;
    return usage;
}

// A success reply of `data`, its length announced.
test::RawServer::Script reply_of(const std::string& data) {
    const std::string body = R"({"data":)" + data + "}";
    return {test::RawServer::head(200, "Content-Type: application/json\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n") +
            body};
}

// `item` repeated, comma-separated, until the text would pass `bytes`.
std::string items(const std::string& item, std::size_t bytes) {
    std::string out;
    out.reserve(bytes);
    while (out.size() + item.size() + 1 <= bytes) out += (out.empty() ? "" : ",") + item;
    return out;
}

TEST(ReplyMemoryTest, AReplyOfManySmallValuesCostsLittleAndLeavesNothingResident) {
    // A confirmation of 4 MiB of empty objects, within the size limit, raised the program from 177 MB to
    // 436 MB, and 360 MB stayed resident long after.
    const std::string kToken = "zu_AbCdEfGhIjKlMnOpQr";
    const std::size_t most = kMaxReplyBytes - 64;  // of the payload, so that the body is within the limit
    // Twelve targets whose fields take the rest of the values allowed, as objects: the dearest values there
    // are, copied once more into the targets.
    const std::size_t per_target = (kMaxJsonValues - 200) / 24;  // each field is a member and its value
    std::string targets;
    for (int i = 0; i < 12; ++i) {
        std::string fields;
        for (std::size_t k = 0; k < per_target; ++k)
            fields += (k ? R"(,"f)" : R"("f)") + std::to_string(k) + R"(":{})";
        targets += (i ? "," : "") + (R"({"zorbet_uuid":"u)" + std::to_string(i) +
                                     R"(","url":"http://s/","fields":{)" + fields + "}}");
    }
    struct Case {
        std::string name;
        std::string path;
        std::string data;
        std::function<bool(const ApiClient&)> call;  // whether the outcome is the expected one
        // Whether nothing of the reply outlives the call. The targets' fields are the caller's until its
        // batch is over; freed then, they stay with the allocator, for the next batch.
        bool all_let_go = true;
    };
    const std::vector<Case> cases = {
        {"4 MiB of empty objects as the missing list", "/connect/upload-complete",
         R"({"missing":[)" + items("{}", most - 20) + "]}",
         [&](const ApiClient& api) {
             // Past the value bound: a failed reply, from which nothing is booked.
             const auto missing = upload_complete(api, kToken, {"u1"});
             return !missing && missing.error().kind == ApiError::Kind::Http && missing.error().status == 500;
         }},
        {"4 MiB of strings as the missing list", "/connect/upload-complete",
         R"({"missing":[)" + items(R"("")", most - 20) + "]}",
         [&](const ApiClient& api) {
             const auto missing = upload_complete(api, kToken, {"u1"});
             return !missing && missing.error().kind == ApiError::Kind::Http && missing.error().status == 500;
         }},
        {"targets with nearly the most values allowed", "/connect/upload-urls",
         R"({"uploads":[)" + targets + "]}",
         [&, per_target](const ApiClient& api) {
             const auto got =
                 upload_urls(api, kToken, std::vector<PhotoEntry>(12, {"a.jpg", "image/jpeg", 1}));
             return got && got->size() == 12 && got->at(11).fields.size() == per_target;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LE(c.data.size(), most);
        const Usage usage = measure([&c, &kToken]() -> std::function<bool()> {
            auto log = std::make_shared<test::LogLines>();  // its lines are not the measure's
            auto server = std::make_shared<test::RawServer>();
            server->on(c.path, reply_of(c.data));
            server->on("/small", reply_of("1"));
            auto api = ApiClient::create(server->url(), test::quick_settings(60s));
            if (!api ||
                (*api)->send(ApiClient::Method::Get, "/small", kToken, std::nullopt, "d") != json(1)) {
                return [] { return false; };
            }
            return [&c, log, server, api = *api] { return c.call(*api); };
        });
        EXPECT_TRUE(usage.outcome_ok);
        EXPECT_GE(usage.peak, 0);
        EXPECT_LE(usage.peak, 32 * kMiB) << "bytes at the peak";
        if (usage.kept >= 0 && c.all_let_go) {
            EXPECT_LE(usage.kept, 1 * kMiB) << "bytes resident after";
        }
    }
}

}  // namespace
}  // namespace zu
