// The failure trace: one clean line per failure, at most one per distinct failure per minute.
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

TEST(FailureLog, OneLinePerDistinctFailurePerMinuteAndTheNextSaysHowManyWereLeftOut) {
    Recorder r;
    r.log.write("database write", "database or disk is full");
    r.log.write("database write", "database or disk is full");  // left out: the same failure, the same minute
    r.log.write("photo file", "/photos/a.jpg: Permission denied");
    r.log.write("photo file", "/photos/b.jpg: Permission denied");  // another file: another failure
    r.log.write("keyring read", "database or disk is full");        // the same text of another kind
    r.now += std::chrono::seconds(59);
    r.log.write("database write", "database or disk is full");  // still within its minute
    r.now += std::chrono::seconds(1);
    r.log.write("database write", "database or disk is full");
    EXPECT_EQ(r.lines,
              (std::vector<std::string>{
                  "zorbets-uploader: database write: database or disk is full",
                  "zorbets-uploader: photo file: /photos/a.jpg: Permission denied",
                  "zorbets-uploader: photo file: /photos/b.jpg: Permission denied",
                  "zorbets-uploader: keyring read: database or disk is full",
                  "zorbets-uploader: database write: database or disk is full (2 more like it left out)",
              }));
}

// A pass that fails on many files at once is followed up to a bound; the rest is counted, and told once
// a minute has passed.
TEST(FailureLog, ManyDistinctFailuresWithinAMinuteAreCountedBeyondTheBound) {
    Recorder r;
    const std::size_t many = FailureLog::kMaxTracked + 10;
    for (std::size_t i = 0; i < many; ++i) r.log.write("photo file", "/photos/" + std::to_string(i) + ".jpg");
    r.log.write("photo file", "/photos/0.jpg");  // followed: left out
    EXPECT_EQ(r.lines.size(), FailureLog::kMaxTracked);
    r.now += std::chrono::seconds(60);
    r.log.write("photo file", "/photos/0.jpg");
    ASSERT_EQ(r.lines.size(), FailureLog::kMaxTracked + 1);
    EXPECT_EQ(
        r.lines.back(),
        "zorbets-uploader: photo file: /photos/0.jpg (1 more like it left out) (10 other failures left out)");
    // The followed failures whose minute is over make room for new ones.
    r.log.write("photo file", "/photos/new.jpg");
    EXPECT_EQ(r.lines.back(), "zorbets-uploader: photo file: /photos/new.jpg");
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
