// The tray tooltip and the "Upload finished" edge.
#include "lib/tray_status.h"

#include <gtest/gtest.h>

namespace zu::test {
namespace {

// Checks the tray tooltip text and UploadRun's one-time completion notice by feeding it hand-built
// TrayStatus snapshots. snapshot sets only the two queue counts, the pause flag and the session
// upload total, so each case reads as those four values.
TrayStatus snapshot(std::int64_t queued, std::int64_t uploading, bool paused, std::uint64_t session) {
    TrayStatus s;
    s.counts.queued = queued;
    s.counts.uploading = uploading;
    s.paused = paused;
    s.session_uploaded = session;
    return s;
}

TEST(TrayStatus, TooltipSaysWhatWaits) {
    struct Case {
        TrayStatus s;
        const char* tooltip;
    };
    // The waiting count is queued plus uploading, so 3 and 2 read as 5. A sum at or below zero,
    // such as -4 plus 1, reads as up to date, and pausing only changes the wording while something
    // waits.
    const Case cases[] = {
        {snapshot(0, 0, false, 0), "Zorbets Uploader: up to date"},
        {snapshot(0, 0, true, 0), "Zorbets Uploader: up to date"},
        {snapshot(3, 2, false, 0), "Zorbets Uploader: 5 to upload"},
        {snapshot(3, 2, true, 0), "Zorbets Uploader: paused, 5 waiting"},
        {snapshot(1500, 0, false, 0), "Zorbets Uploader: 1500 to upload"},
        {snapshot(-4, 1, false, 0), "Zorbets Uploader: up to date"},
    };
    for (const auto& c : cases) EXPECT_EQ(tray_tooltip(c.s), c.tooltip);
}

TEST(TrayStatus, NotifiesOnceWhenARunThatUploadedEnds) {
    struct Pass {
        std::int64_t pending;
        bool paused;
        std::uint64_t session;
        std::optional<std::string> notified;
    };
    struct Case {
        const char* name;
        std::vector<Pass> passes;
    };
    // A run starts at the first pass with something pending, and its notice counts the session
    // uploads since that pass: 15 minus 3 gives 12, and 20 minus 10 gives 10 despite the refill.
    // No notice comes if the total never grew, if nothing was ever seen waiting, while paused, or
    // a second time.
    const Case cases[] = {
        {"one photo", {{1, false, 0, {}}, {0, false, 1, "1 photo uploaded to Zorbets."}, {0, false, 1, {}}}},
        {"twelve photos",
         {{12, false, 3, {}}, {4, false, 10, {}}, {0, false, 15, "12 photos uploaded to Zorbets."}}},
        {"all failed", {{3, false, 7, {}}, {0, false, 7, {}}}},
        {"never seen waiting", {{0, false, 0, {}}, {0, false, 5, {}}}},
        {"paused midway",
         {{5, false, 0, {}},
          {3, true, 2, {}},
          {3, true, 2, {}},
          {0, false, 5, "5 photos uploaded to Zorbets."}}},
        {"refills between passes keeps the start",
         {{2, false, 10, {}}, {7, false, 12, {}}, {0, false, 20, "10 photos uploaded to Zorbets."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UploadRun run;
        for (const auto& p : c.passes)
            EXPECT_EQ(run.pass(snapshot(p.pending, 0, p.paused, p.session)), p.notified);
    }
}

}  // namespace
}  // namespace zu::test
