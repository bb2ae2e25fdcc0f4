// The upload worker against a service and a storage that misbehave (a faulty proxy, a broken service): JSON
// nested tens of thousands of levels deep, bodies without end, bodies cut off, repeated ids, storage that
// stalls after its head; and photo files that change size between the scan and the upload. The process must
// live (this suite runs under AddressSanitizer), no row may be booked as uploaded that storage never kept,
// and the photos must arrive once the service behaves again.
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/bounded_json.h"
#include "engine_fixture.h"
#include "http_fake.h"

namespace zu::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kTargets = "/connect/upload-urls";
const std::string kComplete = "/connect/upload-complete";
constexpr const char* kChanged = "This file changed after it was found, so it was not sent.";

constexpr const char* kFinishError = "Could not finish the upload.";

std::string repeat(const std::string& text, std::size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class HostileReplyTest : public EngineTest {
  public:
    void SetUp() override {
        total_timeout = 60s;  // longer than any stall below: a wait for a body would show as a finished body
        open(fake.url());
        connect("EV", kToken);
        source = tmp / "in";
        add_source(source, "EV");
        behave();
    }

    // Scripts the replies to POST `path`, or to every other request (the storage) when `path` is empty.
    // Each reply closes its connection, so no request is sent on a kept-alive one: the fake closes those
    // after a second idle, and a request that meets one as it closes fails as if there were no connection.
    // A busy machine stretches the pause between two batches past that second; the race with it turned
    // these cases red, and it is not what they are about.
    void serve(const std::string& path, HttpFake::Handler handler) {
        auto closing = [handler = std::move(handler)](const ReceivedRequest& r) {
            FakeReply reply = handler(r);
            reply.headers.emplace_back("Connection", "close");
            return reply;
        };
        if (path.empty()) {
            fake.on_any(std::move(closing));
        } else {
            fake.on("POST", path, std::move(closing));
        }
    }

    // The service and the storage as they should be: one target per photo (ids h1, h2, ...), storage keeps
    // every form's file part and answers 204, the confirmation finds nothing missing.
    void behave() {
        serve(kTargets, [this](const ReceivedRequest& r) { return targets_for(r); });
        serve("", [this](const ReceivedRequest& r) { return store(r); });
        serve(kComplete, [](const ReceivedRequest&) { return data_reply(R"({"missing":[]})"); });
    }

    FakeReply targets_for(const ReceivedRequest& r, bool one_id = false) {
        const json files = json::parse(r.body).at("files");
        json uploads = json::array();
        auto kept = kept_.lock();
        const int first = kept->next_id;
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::string id = "h" + std::to_string(one_id ? first : kept->next_id);
            ++kept->next_id;
            uploads.push_back(
                {{"zorbet_uuid", id}, {"url", fake.url() + "/storage/" + id}, {"fields", {{"k", id}}}});
        }
        return data_reply(json{{"uploads", uploads}}.dump());
    }

    FakeReply store(const ReceivedRequest& r) {
        FakeReply reply;
        reply.status = 204;
        auto kept = kept_.lock();
        for (const FormPart& part : r.parts) {
            if (part.name == "file") kept->stored[part.filename].push_back(part.content);
        }
        return reply;
    }

    // What storage kept of each display name, in the order received.
    std::map<std::string, std::vector<std::string>> stored() { return kept_.lock()->stored; }

    // Photos p0.jpg ... with distinct bytes, recorded "queued" by a scan; their bytes by display name.
    std::map<std::string, std::string> photos(int n) {
        std::map<std::string, std::string> bytes;
        for (int i = 0; i < n; ++i) {
            const std::string name = "p" + std::to_string(i) + ".jpg";
            bytes[name] = "photo bytes " + std::to_string(i) + std::string(100 * i, 'x');
            photo(source / name, bytes[name]);
        }
        engine->scan();
        return bytes;
    }

    std::filesystem::path source;
    struct Kept {
        int next_id = 1;
        std::map<std::string, std::vector<std::string>> stored;  // by display name
    };
    Guarded<Kept> kept_;
    // Last, so that it stops (and no handler runs any more) before the state its handlers use goes.
    HttpFake fake;
};

TEST_F(HostileReplyTest, AHostileReplyBooksNothingAsUploadedThatStorageDidNotKeep) {
    struct Case {
        std::string name;
        std::string path;  // the call that misbehaves: kTargets, kComplete, or "/storage/" for every upload
        std::function<FakeReply(HostileReplyTest&, const ReceivedRequest&)> reply;
        std::string status;  // of every row after the cycle
        std::string error;
        std::string notice;
    };
    const auto fixed = [](FakeReply r) {
        return [r](HostileReplyTest&, const ReceivedRequest&) { return r; };
    };
    const auto deep = [](std::size_t levels, const std::string& payload_head) {
        return data_reply(payload_head + R"(,"pad":)" + nested(levels) + "}");
    };
    const auto sized = [](std::size_t n) {
        FakeReply r = data_reply(R"({"missing":[]})");
        r.body.insert(r.body.size() - 1, R"(,"pad":")" + std::string(n, 'x') + "\"");
        return r;
    };
    const auto endless = [](int status) {
        FakeReply r;
        r.status = status;
        r.body = "[";
        r.stream_bytes = 64u << 20;
        return r;
    };
    const auto cut = [](const std::string& payload) {
        FakeReply r = data_reply(payload);
        r.cut_after = r.body.size() / 2;
        return r;
    };
    const auto stalled = [](int status) {
        FakeReply r;
        r.status = status;
        r.body = std::string(2000, ' ');
        r.body_stall = 8s;
        return r;
    };
    const std::vector<Case> cases = {
        // The target request: nothing is sent to storage; the batch waits and goes again.
        {"targets nested 20,000 deep", kTargets, fixed(deep(20'000, R"({"uploads":[])")), "queued",
         kStartError, kStartError},
        {"targets nested 100,000 deep", kTargets, fixed(deep(100'000, R"({"uploads":[])")), "queued",
         kStartError, kStartError},
        {"targets over the size limit", kTargets, fixed(sized(5u << 20)), "queued", kOfflineText,
         kOfflineText},
        {"targets without end", kTargets, fixed(endless(200)), "queued", kOfflineText, kOfflineText},
        {"targets cut off", kTargets,
         fixed(cut(R"({"uploads":[{"zorbet_uuid":"x","url":"http://127.0.0.1:9/x","fields":{}}]})")),
         "queued", kOfflineText, kOfflineText},
        {"every target with one id", kTargets,
         [](HostileReplyTest& t, const ReceivedRequest& r) { return t.targets_for(r, true); }, "queued",
         kStartError, kStartError},
        // Storage: its head decides.
        {"storage 2xx, then a stall", "/storage/", fixed(stalled(200)), "uploaded", "", ""},
        {"storage 2xx, then a body without end", "/storage/", fixed(endless(200)), "uploaded", "", ""},
        {"storage 503, then a stall", "/storage/", fixed(stalled(503)), "queued", kRefused, kRefused},
        // The confirmation: a reply that is not whole books nothing.
        {"confirmation cut off", kComplete, fixed(cut(R"({"missing":["h1","h2","h3","h4","h5","h6"]})")),
         "queued", kOfflineText, kOfflineText},
        {"confirmation over the size limit", kComplete, fixed(sized(5u << 20)), "queued", kOfflineText,
         kOfflineText},
        {"confirmation without end", kComplete, fixed(endless(200)), "queued", kOfflineText, kOfflineText},
        // A confirmation past a bound is a failed reply, never one without JSON (read as nothing missing):
        // the photo it names as missing must not be booked uploaded, so none is.
        {"confirmation nested 100,000 deep", kComplete, fixed(deep(100'000, R"({"missing":["h1"])")),
         "queued", kFinishError, kFinishError},
        {"confirmation of too many values", kComplete,
         fixed(data_reply(R"({"missing":["h1"],"pad":[)" + repeat("0,", kMaxJsonValues) + "0]}")), "queued",
         kFinishError, kFinishError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM files");
        behave();
        const auto bytes = photos(3);
        const auto before = stored();
        // By value: the fake runs its handlers on its own threads, past the end of this case.
        const auto hostile = [this, reply = c.reply](const ReceivedRequest& r) { return reply(*this, r); };
        serve(c.path == "/storage/" ? "" : c.path, hostile);
        engine->set_notice("");
        const std::size_t ended_before = fake.long_bodies_ended();

        EXPECT_EQ(engine->upload_batch(), 3u);

        for (const DbRow& r : rows()) {
            EXPECT_EQ(r.status, c.status) << r.path;
            EXPECT_EQ(r.error, c.error) << r.path;
            EXPECT_EQ(r.attempts, c.status == "queued" ? 1 : 0) << r.path;
        }
        EXPECT_EQ(engine->status().notice, c.notice);
        if (c.path == kTargets) {
            EXPECT_EQ(stored(), before) << "nothing goes to storage without targets";
        }
        if (c.path == "/storage/") {
            // Each upload hung up on its storage's body instead of waiting for it.
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (fake.long_bodies_ended() < ended_before + 3 &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(10ms);
            }
            EXPECT_EQ(fake.long_bodies_ended(), ended_before + 3);
            EXPECT_EQ(fake.hung_up(), ended_before + 3);
        }

        // Once the service behaves, every photo waiting arrives with its own bytes.
        behave();
        clock.advance(600);
        if (c.status == "queued") {
            EXPECT_EQ(engine->upload_batch(), 3u);
        }
        const auto kept = stored();
        for (const DbRow& r : rows()) {
            const std::string name = std::filesystem::path(r.path).filename().string();
            EXPECT_EQ(r.status, "uploaded") << name;
            ASSERT_TRUE(kept.contains(name)) << name;
            EXPECT_EQ(kept.at(name).back(), bytes.at(name)) << name;
        }
    }
}

TEST_F(HostileReplyTest, ARefusalWithACutBodyIsDecidedByItsStatus) {
    // A refusal whose body did not arrive whole counted as no reply: a 401 no longer turned the link off, and
    // a 403 was retried with back-off for ever instead of failing its photos.
    struct Case {
        std::string name;
        std::string path;
        int status;
        std::string row_status;
        std::string error;
        std::string notice;
        bool active;  // the connection afterwards
    };
    const std::vector<Case> cases = {
        {"targets 401", kTargets, 401, "queued", "", kLinkOffText, false},
        {"targets 403", kTargets, 403, "failed", kStartError, "", true},
        {"confirmation 401", kComplete, 401, "queued", "", kLinkOffText, false},
        {"confirmation 403", kComplete, 403, "failed", "Could not finish the upload.", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM files");
        connect("EV", kToken);
        behave();
        photos(3);
        // The head announces the whole body; ten bytes of it arrive, then the connection closes.
        FakeReply cut = data_reply("{}", c.status);
        cut.body = R"({"message":"A message of its own"})";
        cut.cut_after = 10;
        serve(c.path, [cut](const ReceivedRequest&) { return cut; });
        engine->set_notice("");

        EXPECT_EQ(engine->upload_batch(), 3u);

        for (const DbRow& r : rows()) {
            EXPECT_EQ(r.status, c.row_status) << r.path;
            EXPECT_EQ(r.error, c.error) << r.path;
            EXPECT_EQ(r.attempts, 0) << r.path;
        }
        const auto status = engine->status();
        EXPECT_EQ(status.notice, c.notice);
        ASSERT_EQ(status.connections.size(), 1u);
        EXPECT_EQ(status.connections[0].active, c.active);
    }
}

TEST_F(HostileReplyTest, APhotoThatChangedSizeAfterTheScanIsNotSentAndIsFoundAgainAsANewPhoto) {
    // It was announced with the recorded size and sent with its new bytes; a service that checks the size
    // listed it missing, and it was retried forever.
    const auto bytes = photos(4);
    const auto path = [this](const std::string& name) { return (source / name).string(); };
    const std::int64_t mtime = row(path("p1.jpg")).mtime;
    write_file(source / "p0.jpg", bytes.at("p0.jpg") + " and more");  // grown, written anew
    set_mtime(source / "p0.jpg", clock.now() - 5);
    write_file(source / "p1.jpg", "short");  // shrunk, with its old time kept: only its size tells
    set_mtime(source / "p1.jpg", mtime);
    std::filesystem::resize_file(source / "p3.jpg", std::uintmax_t{26'214'401});  // grown past the limit
    set_mtime(source / "p3.jpg", clock.now() - 5);

    EXPECT_EQ(engine->upload_batch(), 4u);
    for (const char* name : {"p0.jpg", "p1.jpg", "p3.jpg"}) {
        SCOPED_TRACE(name);
        const DbRow r = row(path(name));
        EXPECT_EQ(r.status, "failed");  // final: the same bytes will never match again
        EXPECT_EQ(r.error, kChanged);
        EXPECT_EQ(r.attempts, 0);
    }
    EXPECT_EQ(row(path("p2.jpg")).status, "uploaded");
    auto kept = stored();
    EXPECT_EQ(kept.size(), 1u) << "only the unchanged photo went to storage";
    EXPECT_EQ(engine->status().notice, "");

    // The scan records each changed file as a new photo by its key (path, size, time, event); the rows that
    // failed because their file changed are skipped: the file now exists only as its new version.
    engine->scan();
    const auto all = rows();
    ASSERT_EQ(all.size(), 7u);
    for (const char* name : {"p0.jpg", "p1.jpg", "p3.jpg"}) {
        SCOPED_TRACE(name);
        std::vector<DbRow> of;
        for (const DbRow& r : all) {
            if (r.path == path(name)) of.push_back(r);
        }
        ASSERT_EQ(of.size(), 2u);
        EXPECT_EQ(of[0].status, "skipped");
        EXPECT_EQ(of[1].size, static_cast<std::int64_t>(std::filesystem::file_size(source / name)));
        EXPECT_EQ(of[1].status, std::string(name) == "p3.jpg" ? "rejected" : "queued");
    }
    EXPECT_EQ(engine->upload_batch(), 2u);
    kept = stored();
    EXPECT_EQ(kept.at("p0.jpg").back(), bytes.at("p0.jpg") + " and more");
    EXPECT_EQ(kept.at("p1.jpg").back(), "short");
    EXPECT_FALSE(kept.contains("p3.jpg"));
}

// A photo that changed after it was found failed for good, and "Retry" could never mend it: the folder's
// failed count and the footer's "Retry" stayed for ever. Once its new version is recorded, whether the
// scan records it after the old one failed or before, the old row is skipped: after the new version
// uploads nothing counts as failed, and "Retry" brings nothing back.
TEST_F(HostileReplyTest, AChangedPhotoStopsCountingAsFailedOnceItsNewVersionIsRecorded) {
    struct Case {
        const char* name;
        bool scan_first;  // the new version recorded before the worker tries the old one
    };
    const Case cases[] = {{"failed, then the new version recorded", false},
                          {"the new version recorded, then failed", true}};
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "c" + std::to_string(round++) + ".jpg";
        const std::string second = "second version, longer, of " + name;
        photo(source / name, "first version of " + name);
        engine->scan();
        write_file(source / name, second);
        set_mtime(source / name, clock.now() - 5);
        if (c.scan_first) engine->scan();
        while (engine->upload_batch() > 0) {
        }
        if (!c.scan_first) {
            EXPECT_EQ(engine->status().counts.failed, 1) << "the old version has not failed";
            engine->scan();
            while (engine->upload_batch() > 0) {
            }
        }

        std::vector<DbRow> versions;
        for (const DbRow& r : rows()) {
            if (r.path == (source / name).string()) versions.push_back(r);
        }
        ASSERT_EQ(versions.size(), 2u);
        EXPECT_EQ(versions[0].status, "skipped");
        EXPECT_EQ(versions[0].error, kChanged);
        EXPECT_EQ(versions[1].status, "uploaded");
        EXPECT_EQ(stored()[name], std::vector<std::string>{second});
        for (int retried = 0; retried < 2; ++retried) {
            const auto status = engine->status();
            EXPECT_EQ(status.counts.failed, 0);
            ASSERT_EQ(status.sources.size(), 1u);
            EXPECT_EQ(status.sources[0].failed, 0);
            for (const FileRow& r : status.recent) EXPECT_NE(r.error, kChanged) << r.path;
            auto retry = store_of(*engine)->retry_failed();
            ASSERT_TRUE(retry);
            EXPECT_EQ(*retry, 0u);
            EXPECT_EQ(engine->upload_batch(), 0u);
        }
    }
}

}  // namespace
}  // namespace zu::test
