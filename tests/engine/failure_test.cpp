// How the upload worker books files and sets the notice after a failed call, by the kind of the error,
// driven one cycle at a time against the loopback fake of the service and storage.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "engine_fixture.h"
#include "fake_service.h"
#include "without_permission.h"

namespace zu::test {
namespace {


class FailureTest : public EngineTest {
  protected:
    void SetUp() override { start(service.base_url()); }

    void start(const std::string& base_url) {
        open(base_url);
        connect("EV", kToken);
        add_source(source, "EV");
    }

    // n new photos with distinct names and bytes, recorded by a scan as "queued"; their file names.
    std::vector<std::string> photos(int n) {
        std::vector<std::string> names;
        for (int i = 0; i < n; ++i) {
            const std::string name = "p" + std::to_string(next_++) + ".jpg";
            photo(source / name, "photo " + name);
            names.push_back(name);
        }
        engine->scan();
        return names;
    }

    FakeService service;  // declared first: it outlives the engine and its connections
    std::filesystem::path source = tmp / "in";
    int next_ = 0;
};

TEST_F(FailureTest, FailuresAreBookedByTheirKindAndStatus) {
    using Arrange = std::function<void(FakeService&, const std::vector<std::string>& names)>;
    auto targets = [](int status, std::string body) -> Arrange {
        return [=](FakeService& s, const std::vector<std::string>&) {
            s.set_targets_reply(FakeService::Reply{status, body});
        };
    };
    auto storage = [](int status) -> Arrange {
        return [=](FakeService& s, const std::vector<std::string>& names) {
            for (const std::string& n : names) s.set_storage_status(n, status);
        };
    };
    struct Case {
        const char* name;
        Arrange arrange;
        const char* status;
        const char* text;
        std::int64_t attempts;
        const char* notice;
    };
    const Case cases[] = {
        {"429 with a message", targets(429, R"({"message":"Slow down."})"), "queued", "Slow down.", 1,
         "Slow down."},
        {"500 without a message", targets(500, "<html>"), "queued", "Could not start the upload.", 1,
         "Could not start the upload."},
        {"503 from storage", storage(503), "queued", kRefused, 1, kRefused},
        {"499 with a message", targets(499, R"({"message":"Client gone."})"), "failed", "Client gone.", 0,
         "before"},
        {"404 with a message", targets(404, R"({"message":"No such event."})"), "failed", "No such event.", 0,
         "before"},
        {"401 from storage", storage(401), "failed", kRefused, 0, "before"},
        {"file gone (status 0)",
         [this](FakeService&, const std::vector<std::string>& names) {
             for (const std::string& n : names) std::filesystem::remove(source / n);
         },
         "failed", kGone, 0, "before"},
    };
    keep_a_link_turned_off();  // a failure that leaves the notice as it was, seen with nothing pending
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(source);
        exec("DELETE FROM files");
        service.set_targets_reply(std::nullopt);
        engine->set_notice("before");
        const auto names = photos(2);
        c.arrange(service, names);

        EXPECT_EQ(engine->upload_batch(), 2u);
        for (const DbRow& r : rows()) {
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.error, c.text);
            EXPECT_EQ(r.attempts, c.attempts);
            EXPECT_EQ(r.next_try, c.attempts == 0 ? 0 : kNow + 5);
            EXPECT_EQ(r.updated_at, kNow);
        }
        EXPECT_EQ(engine->status().notice, c.notice);
        EXPECT_TRUE(engine->status().connections[0].active);
    }
}

TEST_F(FailureTest, TransientFailuresBackOffUpToTenMinutes) {
    const auto names = photos(1);
    service.set_storage_status(names[0], 503);
    const std::int64_t expected[] = {5, 10, 20, 40, 80, 160, 320, 600, 600, 600};
    for (std::int64_t delay : expected) {
        SCOPED_TRACE(delay);
        ASSERT_EQ(engine->upload_batch(), 1u);
        const DbRow r = rows().at(0);
        EXPECT_EQ(r.next_try - clock.now(), delay);
        // Not due a second early.
        clock.advance(delay - 1);
        EXPECT_EQ(engine->upload_batch(), 0u);
        clock.advance(1);
    }
    EXPECT_EQ(rows().at(0).attempts, 10);
}

TEST_F(FailureTest, NoConnectionBooksAWholeBatchOfTwelve) {
    engine.reset();
    start("http://127.0.0.1:9");  // nobody listens there
    photos(12);
    EXPECT_EQ(engine->upload_batch(), 12u);
    const auto all = rows();
    ASSERT_EQ(all.size(), 12u);
    for (const DbRow& r : all) {
        EXPECT_EQ(r.status, "queued");
        EXPECT_EQ(r.error, kOfflineText);
        EXPECT_EQ(r.attempts, 1);
    }
    EXPECT_EQ(engine->status().notice, kOfflineText);
}

TEST_F(FailureTest, LinkTurnedOffParksTheEventUntilItIsConnectedAgain) {
    photos(3);
    // A first try that failed leaves an attempt, which the turned-off link must not add to.
    service.set_targets_reply(FakeService::Reply{503, ""});
    ASSERT_EQ(engine->upload_batch(), 3u);
    clock.advance(5);
    engine->set_notice("");
    service.set_targets_reply(FakeService::Reply{401, R"({"message":"x"})"});
    ASSERT_EQ(engine->upload_batch(), 3u);

    for (const DbRow& r : rows()) {
        EXPECT_EQ(r.status, "queued");
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.attempts, 1);
    }
    const auto status = engine->status();
    EXPECT_EQ(status.notice, kLinkOffText);
    ASSERT_EQ(status.connections.size(), 1u);
    EXPECT_FALSE(status.connections[0].active);
    EXPECT_EQ(engine->links().count("EV"), 1u) << "the token stays until a disconnect";

    // Due, but not claimed while the connection is off; a new connect brings them back.
    service.set_targets_reply(std::nullopt);
    clock.advance(1000);
    const int requests = service.target_requests();
    EXPECT_EQ(engine->upload_batch(), 0u);
    EXPECT_EQ(service.target_requests(), requests);
    connect("EV", kToken);
    EXPECT_EQ(engine->upload_batch(), 3u);
    EXPECT_EQ(engine->status().counts.uploaded, 3);
}

// The failures below, worked around by the program, in a process of their own (the outer test runs it):
// the process-wide failure log keeps one line per distinct failure per minute, so a process that ran other
// tests first may rightly leave them out.
TEST_F(FailureTest, DISABLED_FailuresForStandardError) {
    const auto names = photos(1);
    ASSERT_EQ(names[0], "p0.jpg");
    photo(source / "locked.jpg", "locked photo bytes");
    ASSERT_EQ(chmod((source / "locked.jpg").c_str(), 0), 0);
    run_without_dac_override([&] { engine->scan(); });  // a file it may not read
    service.set_targets_reply(FakeService::Reply{503, R"({"message":"Busy."})"});
    EXPECT_EQ(engine->upload_batch(), 1u);  // the service refuses
    service.set_targets_reply(std::nullopt);
    service.set_storage_status(names[0], 500);
    exec("UPDATE files SET next_try = 0");
    EXPECT_EQ(engine->upload_batch(), 1u);  // storage refuses
    exec("UPDATE files SET next_try = 0");
    // Every write to the files fails from here on, as a broken database would.
    exec("CREATE TRIGGER no_writes BEFORE UPDATE ON files BEGIN SELECT RAISE(ABORT, 'planted failure'); END");
    EXPECT_EQ(engine->upload_batch(), 0u);  // the claim cannot be written
}

TEST(StandardError, EachFailureWorkedAroundLeavesOneLineAndNeverTheToken) {
    TempDir tmp;
    const std::string out = (tmp / "stderr").string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        const int null = ::open("/dev/null", O_WRONLY);
        if (fd < 0 || null < 0 || ::dup2(fd, 2) < 0 || ::dup2(null, 1) < 0) ::_exit(100);
        ::execl("/proc/self/exe", "engine_tests", "--gtest_also_run_disabled_tests",
                "--gtest_filter=FailureTest.DISABLED_FailuresForStandardError", static_cast<char*>(nullptr));
        ::_exit(101);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::ifstream in(out);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string err = text.str();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the failures did not run as planned\n"
                                                               << err;

    const struct {
        const char* what;
        std::string detail;
    } expected[] = {
        {"photo file", "/in/locked.jpg: Permission denied"},
        {"service call", "POST /connect/upload-urls: refused with HTTP 503"},
        {"storage upload", "refused with HTTP 500"},
        {"database write, claim_batch", "planted failure (SQLite code 1811)"},
    };
    // "<UTC time> zorbets-uploader: <what>: <detail>", one per line.
    std::vector<std::string> lines;
    std::istringstream split(err);
    for (std::string l; std::getline(split, l);) lines.push_back(l);
    const auto is_line = [](const std::string& l, const std::string& what, const std::string& detail) {
        const std::string stamp = "0000-00-00T00:00:00Z ";
        if (l.size() < stamp.size()) return false;
        for (std::size_t i = 0; i < stamp.size(); ++i) {
            const bool digit = l[i] >= '0' && l[i] <= '9';
            if (stamp[i] == '0' ? !digit : l[i] != stamp[i]) return false;
        }
        const std::string head = "zorbets-uploader: " + what + ": ";
        return l.compare(stamp.size(), head.size(), head) == 0 && l.find(detail) != std::string::npos;
    };
    for (const auto& e : expected) {
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return is_line(l, e.what, e.detail); }),
                  1)
            << e.what << "\n"
            << err;
    }
    EXPECT_EQ(err.find(kToken), std::string::npos) << err;
    EXPECT_EQ(err.find("photo p0.jpg"), std::string::npos) << err;
    EXPECT_EQ(err.find("locked photo bytes"), std::string::npos) << err;
}

}  // namespace
}  // namespace zu::test
