// The failure trace: one clean line per failure, at most one per kind per minute.
#include "common/failure_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zu {
namespace {

struct Recorder {
    std::chrono::steady_clock::time_point now{};
    std::vector<std::string> lines;
    FailureLog log{[this] { return now; }, [this](const std::string& line) { lines.push_back(line); }};
};

TEST(FailureLog, OneLinePerKindPerMinuteAndTheNextSaysHowManyWereLeftOut) {
    Recorder r;
    r.log.write("database write", "database or disk is full");
    r.log.write("database write", "database or disk is full");  // left out: same kind, same minute
    r.log.write("keyring read", "locked");                      // another kind: written
    r.now += std::chrono::seconds(59);
    r.log.write("database write", "disk I/O error");  // still within the minute
    r.now += std::chrono::seconds(1);
    r.log.write("database write", "disk I/O error");
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           "zorbets-uploader: database write: database or disk is full",
                           "zorbets-uploader: keyring read: locked",
                           "zorbets-uploader: database write: disk I/O error (2 more like it left out)",
                       }));
}

TEST(FailureLog, ControlCharactersCannotForgeALine) {
    Recorder r;
    r.log.write("file read", "/photos/a\nzorbets-uploader: fake\r\x1b[1m.jpg");
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0], "zorbets-uploader: file read: /photos/a?zorbets-uploader: fake??[1m.jpg");
}

TEST(FailureLog, InstalledLogReceivesLogFailure) {
    Recorder r;
    {
        ScopedFailureLog scoped(r.log);
        log_failure("storage", "HTTP 503");
    }
    EXPECT_EQ(r.lines, std::vector<std::string>{"zorbets-uploader: storage: HTTP 503"});
}

}  // namespace
}  // namespace zu
