// The pause before the window's page is loaded again after its web process ended: at once for a page
// that lived a while, growing for one that keeps dying, and never longer than the longest pause.
#include "shell/page_restarts.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::seconds;
using zu::shell::PageRestarts;

TEST(PageRestarts, KeepsDyingWaitsLongerUpToTheLongestAndStartsOverOnceSettled) {
    struct End {
        double at;  // seconds on the steady clock
        double pause;
    };
    // Each end is 0.5 s after the load before it, until the page lives a whole minute.
    const End ends[] = {
        {10, 0},                                                   // a one-off end: at once
        {10.5, 1},                                                 // died again right after: the first pause
        {12, 2},                                                   // then each pause twice the last
        {14.5, 4},     {19, 8}, {27.5, 16}, {44, 32}, {76.5, 60},  // the last capped
        {137, 60},      // loaded at 136.5: 0.5 s of life, still the longest pause
        {197 + 60, 0},  // loaded at 197, lived a minute: well again, at once
        {257.5, 1},
    };
    PageRestarts restarts;
    const PageRestarts::Clock::time_point start{};
    for (const End& e : ends) {
        SCOPED_TRACE(e.at);
        const auto now = start + std::chrono::duration_cast<PageRestarts::Clock::duration>(
                                     std::chrono::duration<double>(e.at));
        EXPECT_EQ(restarts.ended(now), std::chrono::duration_cast<PageRestarts::Clock::duration>(
                                           std::chrono::duration<double>(e.pause)));
    }
}

}  // namespace
