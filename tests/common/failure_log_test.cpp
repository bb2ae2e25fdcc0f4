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
    // C1 controls and the Unicode line separators passed verbatim: U+0085 NEXT LINE and U+2028 end a line
    // for many readers of the journal. Bytes that are not UTF-8 made journald keep the line as a blob.
    struct Case {
        std::string name;
        std::string detail;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"C0 and DEL", "/photos/a\nzorbets-uploader: fake\r\x1b[1m\x7f.jpg",
         "/photos/a?zorbets-uploader: fake??[1m?.jpg"},
        {"C1: NEXT LINE and the last of them",
         "a\xC2\x85"
         "b\xC2\x9F"
         "c",
         "a?b?c"},
        {"line and paragraph separators",
         "a\xE2\x80\xA8"
         "b\xE2\x80\xA9"
         "c",
         "a?b?c"},
        {"their neighbours are text", "\xC2\xA0\xE2\x80\xA7\xE2\x80\xB0\xC3\xA9",
         "\xC2\xA0\xE2\x80\xA7\xE2\x80\xB0\xC3\xA9"},
        {"not UTF-8: one ? per broken sequence",
         "a\x80"
         "b\xE2\x80"
         "c\xFF\xC2",
         "a?b?c??"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        r.log.write("file read", c.detail);
        r.log.write("a\xC2\x85what", "x");
        EXPECT_EQ(r.lines, (std::vector<std::string>{"zorbets-uploader: file read: " + c.written,
                                                     "zorbets-uploader: a?what: x"}));
    }
}

TEST(FailureLog, AKeyTellsFailuresApartInPlaceOfTheirDetail) {
    // The same closed port gave "... after 1 ms" and "... after 0 ms": two lines in the same second.
    Recorder r;
    const std::string refused = "GET /connect: no reply: libcurl code 7";
    r.log.write("service call", "GET /connect: no reply: Couldn't connect: after 1 ms", refused);
    r.log.write("service call", "GET /connect: no reply: Couldn't connect: after 0 ms", refused);
    r.log.write("service call", "GET /connect: no reply: Timeout was reached: after 20010 milliseconds",
                "GET /connect: no reply: libcurl code 28");
    r.log.write("storage upload", "no reply: Couldn't connect: after 1 ms", refused);  // what failed differs
    // A detail that happens to be another failure's key is still a failure of its own.
    r.log.write("service call", refused);
    r.now += std::chrono::seconds(60);
    r.log.write("service call", "GET /connect: no reply: Couldn't connect: after 2 ms", refused);
    EXPECT_EQ(
        r.lines,
        (std::vector<std::string>{
            "zorbets-uploader: service call: GET /connect: no reply: Couldn't connect: after 1 ms",
            "zorbets-uploader: service call: GET /connect: no reply: Timeout was reached: after 20010 "
            "milliseconds",
            "zorbets-uploader: storage upload: no reply: Couldn't connect: after 1 ms",
            "zorbets-uploader: service call: GET /connect: no reply: libcurl code 7",
            "zorbets-uploader: service call: GET /connect: no reply: Couldn't connect: after 2 ms (1 more "
            "like it left out)",
        }));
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
