// The storage upload: the multipart form byte for byte, the outcomes, and the driver that runs several
// uploads at once and reports them as they finish.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>  // NAME_MAX
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api_test_util.h"
#include "common/failure_log.h"
#include "common/guarded.h"
#include "engine/without_permission.h"
#include "log_lines.h"
#include "raw_server.h"
#include "temp_dir.h"

namespace zu {
namespace {

using nlohmann::json;
using test::client_for;
using test::FakeReply;
using test::HttpFake;
using test::quick_settings;
using test::TempDir;
using test::write_file;
using namespace std::chrono_literals;

constexpr const char* kFileGone = "This file is no longer there. Was the card or drive removed?";
constexpr const char* kRefused = "Storage refused the photo.";

// Bytes that trip careless multipart handling: NULs, CRLFs, dashes as a boundary would start.
std::string photo_bytes(std::size_t n) {
    std::string s;
    const std::string pattern = std::string("\xff\xd8\r\n--\0x", 7);
    while (s.size() < n) s += pattern;
    s.resize(n);
    return s;
}

// The error of an upload, or none when it was stored (tl::expected<void, E> has no usable ==).
std::optional<ApiError> error_of(const ApiResult<void>& r) {
    if (r) return std::nullopt;
    return r.error();
}
const std::optional<ApiError> kStored;
std::optional<ApiError> http(const char* text, std::uint16_t status) { return ApiError::http(text, status); }

// The size a scan would have recorded for the file (0 when there is none).
std::int64_t recorded(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
}

FakeReply status_reply(int status) {
    FakeReply r;
    r.status = status;
    r.body = "<Error/>";
    r.content_type = "application/xml";
    return r;
}

TEST(StorageUploadTest, SendsTheFieldsInKeyOrderThenThePhoto) {
    TempDir dir;
    const auto path = dir / "IMG_0001.JPG";
    const std::string bytes =
        photo_bytes(1'100'000);  // past the size at which libcurl would ask "Expect: 100-continue"
    write_file(path, bytes);
    HttpFake storage;
    storage.on("POST", "/bucket", status_reply(204));
    auto api = client_for(storage.url());

    UploadTarget target{"u1", storage.url() + "/bucket",
                        json::parse(R"({"b":"two","a":5,"c":{"z":1,"y":null},"B":true,"file":"f","n":null,
                                        "arr":[1,"x"],"u":"é"})")};
    ASSERT_EQ(error_of(upload_to_storage(*api, path.string(), recorded(path.string()), target, "Shot 1.JPG")),
              kStored);

    ASSERT_EQ(storage.count(), 1u);
    const auto req = storage.received()[0];
    EXPECT_EQ(req.target, "/bucket");
    std::vector<std::pair<std::string, std::string>> text_parts;
    for (std::size_t i = 0; i + 1 < req.parts.size(); ++i) {
        EXPECT_EQ(req.parts[i].filename, "");
        EXPECT_EQ(req.parts[i].content_type, "");
        text_parts.emplace_back(req.parts[i].name, req.parts[i].content);
    }
    EXPECT_EQ(text_parts, (std::vector<std::pair<std::string, std::string>>{
                              {"B", "true"},
                              {"a", "5"},
                              {"arr", R"([1,"x"])"},
                              {"b", "two"},
                              {"c", R"({"y":null,"z":1})"},
                              {"file", "f"},
                              {"n", "null"},
                              {"u", "é"},
                          }));
    ASSERT_FALSE(req.parts.empty());
    const auto& photo = req.parts.back();
    EXPECT_EQ(photo.name, "file");
    EXPECT_EQ(photo.filename, "Shot 1.JPG");
    EXPECT_EQ(photo.content_type, "image/jpeg");
    EXPECT_EQ(photo.content, bytes);

    EXPECT_FALSE(req.has_header("Authorization"));
    EXPECT_FALSE(req.has_header("Expect"));
    EXPECT_FALSE(req.has_header("Transfer-Encoding"));
    EXPECT_FALSE(req.header("Content-Length").empty());
    EXPECT_EQ(req.header("User-Agent"), "ZorbetsUploader/0.1.0");
    EXPECT_TRUE(req.header("Content-Type").starts_with("multipart/form-data; boundary="))
        << req.header("Content-Type");
}

TEST(StorageUploadTest, ContentTypeFollowsTheExtensionAndEmptyFieldsLeaveOnlyThePhoto) {
    TempDir dir;
    HttpFake storage;
    storage.on("POST", "/up", status_reply(200));
    auto api = client_for(storage.url());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a.PNG", "image/png"}, {"b.jpeg", "image/jpeg"}, {"c.raw", "image/jpeg"}, {"noext", "image/jpeg"}};
    for (const auto& [name, type] : cases) {
        SCOPED_TRACE(name);
        write_file(dir / name, "px");
        ASSERT_EQ(error_of(upload_to_storage(*api, (dir / name).string(), recorded((dir / name).string()),
                                             {"u", storage.url() + "/up", json::object()}, name)),
                  kStored);
        const auto req = storage.received().back();
        ASSERT_EQ(req.parts.size(), 1u);
        EXPECT_EQ(req.parts[0].name, "file");
        EXPECT_EQ(req.parts[0].content_type, type);
        EXPECT_EQ(req.parts[0].content, "px");
    }
}

TEST(StorageUploadTest, OutcomeFollowsTheStatusAndStorageNeverTurnsTheLinkOff) {
    TempDir dir;
    write_file(dir / "a.jpg", "x");
    HttpFake storage;
    auto api = client_for(storage.url());
    const std::vector<std::pair<int, std::optional<ApiError>>> cases = {
        {200, kStored},
        {201, kStored},
        {204, kStored},
        {299, kStored},
        {300, http(kRefused, 300)},
        {400, http(kRefused, 400)},
        {401, http(kRefused, 401)},
        {403, http(kRefused, 403)},
        {429, http(kRefused, 429)},
        {500, http(kRefused, 500)},
        {503, http(kRefused, 503)},
    };
    for (const auto& [status, expected] : cases) {
        SCOPED_TRACE(status);
        FakeReply reply = status_reply(status);
        reply.body = R"({"message":"not this text"})";
        storage.on("POST", "/up", reply);
        EXPECT_EQ(
            error_of(upload_to_storage(*api, (dir / "a.jpg").string(), recorded((dir / "a.jpg").string()),
                                       {"u", storage.url() + "/up", {}}, "a.jpg")),
            expected);
    }
}

TEST(StorageUploadTest, AFileThatIsGoneIsReportedAndNothingIsSent) {
    TempDir dir;
    std::filesystem::create_directory(dir / "folder.jpg");
    HttpFake storage;
    storage.on("POST", "/up", status_reply(200));
    auto api = client_for(storage.url());
    for (const auto& path : {dir / "deleted.jpg", dir / "folder.jpg", dir / "no-dir" / "x.jpg"}) {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(error_of(upload_to_storage(*api, path.string(), recorded(path.string()),
                                             {"u", storage.url() + "/up", {}}, "x.jpg")),
                  ApiError::file_problem(FileFault::Gone));
    }
    EXPECT_EQ(storage.count(), 0u);
}

TEST(StorageUploadTest, AFileItMayNotReadOrCannotNameIsToldFromOneThatIsGone) {
    // Both stay so until the user acts, so each needs its own text; a gone file may come back by itself.
    TempDir dir;
    write_file(dir / "locked.jpg", "abc");
    ASSERT_EQ(chmod((dir / "locked.jpg").c_str(), 0), 0);
    HttpFake storage;
    storage.on("POST", "/up", status_reply(204));
    auto api = client_for(storage.url());
    const struct {
        std::filesystem::path path;
        FileFault fault;
    } cases[] = {
        {dir / "locked.jpg", FileFault::Denied},
        {dir / (std::string(NAME_MAX + 1, 'a') + ".jpg"), FileFault::BadName},
        {dir / "deleted.jpg", FileFault::Gone},
    };
    test::run_without_dac_override([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path.string());
            EXPECT_EQ(error_of(upload_to_storage(*api, c.path.string(), 3, {"u", storage.url() + "/up", {}},
                                                 "x.jpg")),
                      ApiError::file_problem(c.fault));
        }
    });
    EXPECT_EQ(storage.count(), 0u);

    const FileFault faults[] = {FileFault::Gone, FileFault::Changed, FileFault::Denied, FileFault::BadName};
    for (const FileFault fault : faults) {
        EXPECT_EQ(file_fault_of_text(file_fault_text(fault)), fault);
        for (const FileFault other : faults) {
            if (other != fault) {
                EXPECT_NE(file_fault_text(fault), file_fault_text(other));
            }
        }
    }
}

TEST(StorageUploadTest, AFileThatNoLongerHasItsRecordedSizeIsNeitherReadNorSent) {
    // The service was told the recorded size: other bytes were listed missing and tried forever, and a file
    // grown to gigabytes was read whole into memory.
    TempDir dir;
    struct Case {
        std::string name;
        std::int64_t recorded;
        std::int64_t now;  // the file's size at upload time (sparse beyond a few bytes)
    };
    const std::vector<Case> cases = {
        {"grown", 5, 9},
        {"shrunk", 9, 5},
        {"emptied", 9, 0},
        {"grown far past the limit", 9, std::int64_t{3} << 30},
        {"over the limit as recorded", kMaxPhotoBytes + 1, kMaxPhotoBytes + 1},
    };
    HttpFake storage;
    storage.on("POST", "/up", status_reply(204));
    auto api = client_for(storage.url(), quick_settings(120s));  // 25 MiB goes through below
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / (c.name + ".jpg");
        write_file(path, photo_bytes(static_cast<std::size_t>(std::min<std::int64_t>(c.now, 9))));
        std::filesystem::resize_file(path, static_cast<std::uintmax_t>(c.now));
        EXPECT_EQ(error_of(upload_to_storage(*api, path.string(), c.recorded,
                                             {"u", storage.url() + "/up", {}}, "x.jpg")),
                  ApiError::file_problem(FileFault::Changed));
    }
    EXPECT_EQ(storage.count(), 0u);

    // The very size recorded, up to the limit itself, goes.
    const auto exact = dir / "exact.jpg";
    write_file(exact, "");
    std::filesystem::resize_file(exact, kMaxPhotoBytes);
    EXPECT_EQ(error_of(upload_to_storage(*api, exact.string(), kMaxPhotoBytes,
                                         {"u", storage.url() + "/up", {}}, "x.jpg")),
              kStored);
    ASSERT_EQ(storage.count(), 1u);
    EXPECT_EQ(storage.received()[0].parts.at(0).content.size(), static_cast<std::size_t>(kMaxPhotoBytes));

    EXPECT_EQ(file_fault_of_text(file_fault_text(FileFault::Changed)), FileFault::Changed);
    EXPECT_NE(file_fault_text(FileFault::Changed), file_fault_text(FileFault::Gone));
}

TEST(StorageUploadTest, UnusableTargetsAndSilentStorageAreOffline) {
    TempDir dir;
    write_file(dir / "a.jpg", "x");
    HttpFake storage;
    const std::string port = std::to_string(storage.port());
    auto api = client_for(storage.url(), quick_settings(300ms));
    for (const std::string& url : {std::string(), std::string("/relative"), "127.0.0.1:" + port + "/up",
                                   "ftp://127.0.0.1:" + port + "/up", "file://" + (dir / "a.jpg").string(),
                                   "smtp://127.0.0.1:" + port}) {
        SCOPED_TRACE(url);
        auto r = upload_to_storage(*api, (dir / "a.jpg").string(), recorded((dir / "a.jpg").string()),
                                   {"u", url, {}}, "a.jpg");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, ApiError::Kind::Offline);
    }
    EXPECT_EQ(storage.count(), 0u);

    FakeReply slow = status_reply(200);
    slow.delay = 800ms;
    storage.on("POST", "/slow", slow);
    auto r = upload_to_storage(*api, (dir / "a.jpg").string(), recorded((dir / "a.jpg").string()),
                               {"u", storage.url() + "/slow", {}}, "a.jpg");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ApiError::Kind::Offline);
}

TEST(StorageUploadTest, AStorageThatDoesNotAnswerLeavesOneLineAMinute) {
    // Each upload's line held libcurl's timing ("... after 300 milliseconds"), so the same silent storage
    // made a line per photo.
    std::vector<std::string> lines;
    FailureLog still([] { return std::chrono::steady_clock::time_point{}; },
                     [&lines](const std::string& line) { lines.push_back(line); });
    ScopedFailureLog scope(still);
    TempDir dir;
    write_file(dir / "a.jpg", "x");
    test::RawServer storage;
    storage.on("/up", {"", true});
    for (const auto total : {300ms, 600ms}) {
        auto r =
            upload_to_storage(*client_for(storage.url(), quick_settings(total)), (dir / "a.jpg").string(),
                              recorded((dir / "a.jpg").string()), {"u", storage.url() + "/up", {}}, "a.jpg");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, ApiError::Kind::Offline);
    }
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with("zorbets-uploader: storage upload: no reply: ")) << lines[0];
    EXPECT_NE(lines[0].find("timed out after"), std::string::npos) << lines[0];
}

TEST(StorageUploadTest, ARedirectingStorageGetsTheWholeFormAgain) {
    // 307 repeats the POST, so the form (and the photo read from memory) must be sent a second time whole.
    TempDir dir;
    const std::string bytes = photo_bytes(300'000);
    write_file(dir / "a.jpg", bytes);
    HttpFake storage;
    FakeReply moved = status_reply(307);
    moved.headers = {{"Location", "/real"}};
    storage.on("POST", "/up", moved);
    storage.on("POST", "/real", status_reply(201));
    auto api = client_for(storage.url());
    ASSERT_EQ(error_of(upload_to_storage(*api, (dir / "a.jpg").string(), recorded((dir / "a.jpg").string()),
                                         {"u", storage.url() + "/up", {{"k", "v"}}}, "a.jpg")),
              kStored);
    const auto got = storage.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].target, "/real");
    ASSERT_EQ(got[1].parts.size(), 2u);
    EXPECT_EQ(got[1].parts[0].content, "v");
    EXPECT_EQ(got[1].parts[1].content, bytes);
}

// A one-shot server that keeps the request's raw bytes, to check the form below any parser's leniency.
class RawCapture {
  public:
    RawCapture() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 1), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawCapture() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/raw"; }
    const std::string& request() const { return raw_; }  // valid once the upload returned

  private:
    void serve() {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[65536];
        std::size_t want = std::string::npos;
        while (raw_.size() < want) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            raw_.append(buf, static_cast<std::size_t>(n));
            const auto end = raw_.find("\r\n\r\n");
            if (want == std::string::npos && end != std::string::npos) {
                const auto at = raw_.find("Content-Length: ");
                want = at < end ? end + 4 + std::stoul(raw_.substr(at + 16)) : end + 4;
            }
        }
        const std::string reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
    }
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::string raw_;
};

// Splits a multipart body into the parts' header blocks and contents.
std::vector<std::pair<std::string, std::string>> split_form(const std::string& request) {
    const auto head_end = request.find("\r\n\r\n");
    const auto b = request.find("boundary=");
    const std::string boundary = "--" + request.substr(b + 9, request.find("\r\n", b) - b - 9);
    const std::string body = request.substr(head_end + 4);
    std::vector<std::pair<std::string, std::string>> parts;
    std::size_t at = body.find(boundary);
    EXPECT_EQ(at, 0u);
    while (at != std::string::npos) {
        const std::size_t start = at + boundary.size();
        if (body.compare(start, 2, "--") == 0) break;  // the closing delimiter
        const std::size_t next = body.find("\r\n" + boundary, start);
        const std::string part = body.substr(start + 2, next - start - 2);
        const auto split = part.find("\r\n\r\n");
        parts.emplace_back(part.substr(0, split), part.substr(split + 4));
        at = next == std::string::npos ? next : next + 2;
    }
    return parts;
}

TEST(StorageUploadTest, HostileNamesCannotAddAPartOrAHeader) {
    // A file name (or field key) with quotes, line breaks and a forged delimiter must stay inside its one
    // quoted parameter: the form keeps exactly its parts and each part exactly its header lines.
    const std::string evil =
        "a\"; name=\"x\r\nContent-Type: text/html\r\n\r\n--forged\r\nContent-Disposition: form-data; "
        "name=\"y\\\x01\xe6\x97\xa5.jpg";
    TempDir dir;
    write_file(dir / "p.jpg", "PHOTO");
    RawCapture raw;
    auto api = client_for("http://127.0.0.1");
    json fields = json::object();
    fields[evil] = "v\r\n--x";
    ASSERT_EQ(error_of(upload_to_storage(*api, (dir / "p.jpg").string(), recorded((dir / "p.jpg").string()),
                                         {"u", raw.url(), fields}, evil)),
              kStored);

    const auto parts = split_form(raw.request());
    ASSERT_EQ(parts.size(), 2u) << raw.request();
    const std::string escaped =
        "a%22; name=%22x%0D%0AContent-Type: text/html%0D%0A%0D%0A--forged%0D%0AContent-Disposition: "
        "form-data; "
        "name=%22y\\%01\xe6\x97\xa5.jpg";
    EXPECT_EQ(parts[0].first, "Content-Disposition: form-data; name=\"" + escaped + "\"");
    EXPECT_EQ(parts[0].second, "v\r\n--x");
    EXPECT_EQ(parts[1].first, "Content-Disposition: form-data; name=\"file\"; filename=\"" + escaped +
                                  "\"\r\nContent-Type: image/jpeg");
    EXPECT_EQ(parts[1].second, "PHOTO");
}

// ---- several uploads at once ----

struct Finished {
    std::size_t index;
    std::optional<ApiError> outcome;
    bool operator==(const Finished&) const = default;
};

// Storage that holds each post until every one of the run has arrived, then answers them in the order
// given, each once the driver has reported the ones before it: what runs together and in which order
// the driver reports is then fixed, on a busy machine too. A hold gives up after a while, so that a
// driver that does not send them together fails the test instead of hanging it.
class HeldStorage {
  public:
    explicit HeldStorage(std::size_t expected) : expected_(expected) {}

    // The reply to a post that is `rank`-th to be answered (0 first).
    FakeReply hold(std::size_t rank, FakeReply reply) {
        auto state = state_.lock();
        ++state->arrived;
        state_.notify_all();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        state.wait_until(deadline, [&] { return state->arrived >= expected_ && state->reported >= rank; });
        return reply;
    }
    // The driver reported one more.
    void reported() {
        ++state_.lock()->reported;
        state_.notify_all();
    }

  private:
    struct State {
        std::size_t arrived = 0;
        std::size_t reported = 0;
    };
    const std::size_t expected_;
    Guarded<State> state_;
};

TEST(StorageDriverTest, UploadsRunTogetherAndReportAsTheyFinish) {
    TempDir dir;
    HeldStorage held(3);  // before the fake, so that it outlives every handler
    HttpFake storage;
    // Each target's path says when it is answered: /0 first, then /1, then /2.
    for (std::size_t rank : {0u, 1u, 2u}) {
        storage.on("POST", "/" + std::to_string(rank), [&held, rank](const test::ReceivedRequest&) {
            return held.hold(rank, status_reply(200));
        });
    }
    auto api = client_for(storage.url());
    std::vector<StorageJob> jobs;
    for (const char* where : {"/2", "/0", "/1"}) {
        write_file(dir / (std::string(where + 1) + ".jpg"), where);
        jobs.push_back({(dir / (std::string(where + 1) + ".jpg")).string(),
                        2,
                        {"u", storage.url() + where, {}},
                        "n.jpg"});
    }
    std::vector<Finished> done;
    upload_all_to_storage(*api, jobs, 3, [&](std::size_t i, ApiResult<void> r) {
        done.push_back({i, error_of(r)});
        held.reported();
    });
    EXPECT_EQ(done, (std::vector<Finished>{{1, kStored}, {2, kStored}, {0, kStored}}));
    EXPECT_EQ(storage.max_concurrent(), 3u);

    // A missing file is reported at once, while the other uploads are on their way: the refusal is answered
    // only once the missing file is reported, the upload only once both are.
    HeldStorage slow(2);
    HttpFake second;
    second.on("POST", "/slow",
              [&slow](const test::ReceivedRequest&) { return slow.hold(2, status_reply(200)); });
    second.on("POST", "/refuse",
              [&slow](const test::ReceivedRequest&) { return slow.hold(1, status_reply(403)); });
    auto second_api = client_for(second.url());
    jobs = {
        {(dir / "2.jpg").string(), 2, {"u", second.url() + "/slow", {}}, "a.jpg"},
        {(dir / "gone.jpg").string(), 2, {"u", second.url() + "/slow", {}}, "b.jpg"},
        {(dir / "0.jpg").string(), 2, {"u", second.url() + "/refuse", {}}, "c.jpg"},
    };
    done.clear();
    upload_all_to_storage(*second_api, jobs, 3, [&](std::size_t i, ApiResult<void> r) {
        done.push_back({i, error_of(r)});
        slow.reported();
    });
    EXPECT_EQ(done,
              (std::vector<Finished>{
                  {1, ApiError::file_problem(FileFault::Gone)}, {2, http(kRefused, 403)}, {0, kStored}}));
}

// A job the caller no longer wants is not sent, and one on its way is ended where it stands: the photos of
// an event disconnected while its batch is sent must not keep going to storage.
TEST(StorageDriverTest, AJobNoLongerWantedIsNotSentOrIsEndedOnItsWay) {
    TempDir dir;
    HttpFake storage;
    std::atomic<bool> release{false};
    storage.on("POST", "/hold", [&release](const test::ReceivedRequest&) {
        // Holds its answer until the test is done; the client must not wait for it.
        for (int i = 0; i < 3000 && !release.load(); ++i) std::this_thread::sleep_for(10ms);
        return status_reply(200);
    });
    storage.on("POST", "/up", status_reply(200));
    auto api = client_for(storage.url());
    std::vector<StorageJob> jobs;
    for (int i = 0; i < 4; ++i) {
        const auto path = dir / ("p" + std::to_string(i) + ".jpg");
        write_file(path, std::to_string(i));
        jobs.push_back({path.string(), 1, {"u", storage.url() + (i == 0 ? "/hold" : "/up"), {}}, "n.jpg"});
    }
    // Job 2 is withdrawn before it starts; job 0 once job 1 has been stored.
    std::atomic<bool> drop_first{false};
    std::vector<Finished> done;
    upload_all_to_storage(
        *api, jobs, 3,
        [&](std::size_t i, ApiResult<void> r) {
            done.push_back({i, error_of(r)});
            if (i == 1) drop_first = true;
        },
        [&](std::size_t i) { return i != 2 && !(i == 0 && drop_first.load()); });
    release = true;

    const ApiError not_wanted = ApiError::offline(std::string(kNotWanted));
    std::sort(done.begin(), done.end(),
              [](const Finished& a, const Finished& b) { return a.index < b.index; });
    EXPECT_EQ(done, (std::vector<Finished>{{0, not_wanted}, {1, kStored}, {2, not_wanted}, {3, kStored}}));
    std::vector<std::string> sent;
    for (const auto& req : storage.received()) sent.push_back(req.parts.at(0).content);
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "2"), 0) << "a job withdrawn before its start was sent";
}

TEST(StorageDriverTest, NeverMoreThanTheLimitInFlightAndStartedInOrder) {
    TempDir dir;
    HeldStorage held(2);  // the first post is answered once a second has come: two run together at least once
    HttpFake storage;
    storage.on("POST", "/up",
               [&held](const test::ReceivedRequest&) { return held.hold(0, status_reply(200)); });
    auto api = client_for(storage.url());
    std::vector<StorageJob> jobs;
    for (int i = 0; i < 7; ++i) {
        const auto path = dir / ("p" + std::to_string(i) + ".jpg");
        write_file(path, std::to_string(i));
        jobs.push_back({path.string(), 1, {"u", storage.url() + "/up", {}}, std::to_string(i)});
    }
    std::vector<std::size_t> seen;
    upload_all_to_storage(*api, jobs, 2, [&](std::size_t i, ApiResult<void> res) {
        EXPECT_TRUE(res.has_value());
        seen.push_back(i);
    });
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(storage.max_concurrent(), 2u);

    // One at a time, the storage sees the photos exactly in the order given.
    HttpFake serial;
    serial.on("POST", "/up", status_reply(200));
    for (auto& j : jobs) j.target.url = serial.url() + "/up";
    auto serial_api = client_for(serial.url());
    upload_all_to_storage(*serial_api, jobs, 1, [](std::size_t, ApiResult<void>) {});
    std::vector<std::string> order;
    for (const auto& req : serial.received()) order.push_back(req.parts.at(0).content);
    EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6"}));

    upload_all_to_storage(*api, {}, 3,
                          [](std::size_t, ApiResult<void>) { ADD_FAILURE() << "no jobs, no reports"; });
}

// The driver passes its buffers from photo to photo: a smaller photo after a larger one, or one after a
// file that could not be read, must go with exactly its own bytes and nothing left over.
TEST(StorageDriverTest, EachPhotoGoesWithExactlyItsOwnBytes) {
    TempDir dir;
    HttpFake storage;
    storage.on("POST", "/up", status_reply(200));
    auto api = client_for(storage.url());
    const std::vector<std::string> contents = {std::string(300'000, 'a'), "small", "",
                                               std::string(900'000, 'c'), std::string(70'000, 'd')};
    std::vector<StorageJob> jobs;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        const auto path = dir / ("p" + std::to_string(i) + ".jpg");
        if (i != 2) write_file(path, contents[i]);  // the third file is not there
        jobs.push_back({path.string(),
                        static_cast<std::int64_t>(contents[i].size()),
                        {"u", storage.url() + "/up", {}},
                        "p.jpg"});
    }
    std::vector<Finished> done;
    upload_all_to_storage(*api, jobs, 1, [&](std::size_t i, ApiResult<void> r) {
        done.push_back({i, error_of(r)});
    });
    EXPECT_EQ(done, (std::vector<Finished>{{0, kStored},
                                           {1, kStored},
                                           {2, ApiError::file_problem(FileFault::Gone)},
                                           {3, kStored},
                                           {4, kStored}}));
    std::vector<std::string> sent;
    for (const auto& req : storage.received()) sent.push_back(req.parts.at(0).content);
    EXPECT_EQ(sent, (std::vector<std::string>{contents[0], contents[1], contents[3], contents[4]}));
}

// The upload worker keeps its buffers from batch to batch: one per place in flight, reused by the next run
// without a trace of the photos they held before, and handed back to the system when it is told so.
// The threads of this process that the system lists under the photo reader's name.
std::vector<std::string> photo_readers() {
    std::vector<std::string> found;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "photo reader") found.push_back(task.path().filename());
    }
    return found;
}

// Kept buffers keep the reader too: a worker with photos waiting has one reader thread, not a new one
// for every batch, and none once it has let go of them.
TEST(StorageDriverTest, KeptBuffersServeTheNextRunAndGoWhenReleased) {
    TempDir dir;
    HttpFake storage;
    storage.on("POST", "/up", status_reply(200));
    auto api = client_for(storage.url());
    const auto jobs_of = [&](const std::string& prefix, const std::vector<std::string>& contents) {
        std::vector<StorageJob> jobs;
        for (std::size_t i = 0; i < contents.size(); ++i) {
            const auto path = dir / (prefix + std::to_string(i) + ".jpg");
            write_file(path, contents[i]);
            jobs.push_back(
                {path.string(), recorded(path.string()), {"u", storage.url() + "/up", {}}, "p.jpg"});
        }
        return jobs;
    };
    const std::size_t big = 3'000'000;
    StorageBuffers buffers;
    EXPECT_EQ(buffers.held_bytes(), 0u);
    struct Run {
        std::string name;
        std::vector<std::string> contents;
    };
    const std::vector<Run> runs = {
        {"large photos",
         {std::string(big, 'a'), std::string(big, 'b'), std::string(big, 'c'), std::string(big, 'd')}},
        {"smaller ones in the same buffers", {"small", std::string(1000, 'e'), "x"}},
    };
    std::size_t held_after_first = 0;
    std::vector<std::string> reader;
    for (const Run& run : runs) {
        SCOPED_TRACE(run.name);
        const std::size_t before = storage.count();
        std::size_t ok = 0;
        upload_all_to_storage(
            *api, jobs_of(run.name.substr(0, 5), run.contents), 2,
            [&](std::size_t, ApiResult<void> r) { ok += r ? 1 : 0; }, {}, &buffers);
        EXPECT_EQ(ok, run.contents.size());
        std::vector<std::string> sent;
        const auto got = storage.received();
        for (std::size_t i = before; i < got.size(); ++i) sent.push_back(got[i].parts.at(0).content);
        std::sort(sent.begin(), sent.end());
        std::vector<std::string> expected = run.contents;
        std::sort(expected.begin(), expected.end());
        EXPECT_TRUE(sent == expected) << "a photo went with other bytes than its own";
        // Two places in flight: two buffers, each holding a large photo.
        if (held_after_first == 0) held_after_first = buffers.held_bytes();
        EXPECT_GE(buffers.held_bytes(), 2 * big);
        EXPECT_LT(buffers.held_bytes(), 3 * big);
        EXPECT_EQ(buffers.held_bytes(), held_after_first) << "the next run did not take the kept buffers";
        if (reader.empty()) reader = photo_readers();
        EXPECT_EQ(reader.size(), 1u);
        EXPECT_EQ(photo_readers(), reader) << "the next run did not keep the reader";
    }
    buffers.release();
    EXPECT_EQ(buffers.held_bytes(), 0u);
    EXPECT_EQ(photo_readers(), std::vector<std::string>{}) << "the reader outlived the release";
}

// While it lives, no new thread can start in this process: every thread's stack is asked to be larger
// than the address space.
class NoNewThreads {
  public:
    NoNewThreads() {
        EXPECT_EQ(pthread_getattr_default_np(&saved_), 0);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, std::size_t{1} << 60);
        EXPECT_EQ(pthread_setattr_default_np(&huge), 0);
        pthread_attr_destroy(&huge);
    }
    ~NoNewThreads() {
        pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&saved_);
    }
    NoNewThreads(const NoNewThreads&) = delete;
    NoNewThreads& operator=(const NoNewThreads&) = delete;

  private:
    pthread_attr_t saved_{};
};

// Without a thread to read on, the photos are read on the sending thread: every job still ends with its
// own outcome, the run neither throws nor leaves a job out, and the log says why the sends waited.
TEST(StorageDriverTest, WithNoThreadToSpareEveryJobStillEnds) {
    TempDir dir;
    HttpFake storage;
    storage.on("POST", "/up", status_reply(200));
    auto api = client_for(storage.url());
    std::vector<StorageJob> jobs;
    for (int i = 0; i < 5; ++i) {
        const auto path = dir / ("p" + std::to_string(i) + ".jpg");
        if (i != 3) write_file(path, "photo " + std::to_string(i));  // the fourth file is not there
        jobs.push_back({path.string(), 7, {"u", storage.url() + "/up", {}}, "p.jpg"});
    }
    // The fake starts its own threads as it begins to listen: one answered call shows they are up.
    storage.on("GET", "/ready", test::data_reply("1"));
    ASSERT_TRUE(api->send(ApiClient::Method::Get, "/ready", "t", std::nullopt, "d"));
    std::vector<Finished> done;
    test::LogLines log;
    {
        NoNewThreads no_threads;
        EXPECT_THROW(std::thread([] {}).join(), std::system_error);
        EXPECT_NO_THROW(upload_all_to_storage(*api, jobs, 2, [&](std::size_t i, ApiResult<void> r) {
            done.push_back({i, error_of(r)});
        }));
    }
    std::sort(done.begin(), done.end(),
              [](const Finished& a, const Finished& b) { return a.index < b.index; });
    EXPECT_EQ(done, (std::vector<Finished>{{0, kStored},
                                           {1, kStored},
                                           {2, kStored},
                                           {3, ApiError::file_problem(FileFault::Gone)},
                                           {4, kStored}}));
    std::vector<std::string> sent;
    for (const auto& req : storage.received()) {
        if (req.method == "POST") sent.push_back(req.parts.at(0).content);
    }
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"photo 0", "photo 1", "photo 2", "photo 4"}));
    EXPECT_TRUE(log.any({"storage upload", "no thread"}));
}

TEST(StorageDriverTest, ServiceCallsAndUploadsShareConnections) {
    TempDir dir;
    write_file(dir / "a.jpg", "x");
    HttpFake fake;
    fake.on("POST", "/up", status_reply(200));
    fake.on("GET", "/connect", test::data_reply("1"));
    auto api = client_for(fake.url());
    ASSERT_TRUE(api->send(ApiClient::Method::Get, "/connect", "t", std::nullopt, "d"));
    ASSERT_EQ(error_of(upload_to_storage(*api, (dir / "a.jpg").string(), recorded((dir / "a.jpg").string()),
                                         {"u", fake.url() + "/up", {}}, "a.jpg")),
              kStored);
    const auto got = fake.received();
    EXPECT_EQ(got.at(0).remote_port, got.at(1).remote_port);
}

}  // namespace
}  // namespace zu
