// How soon the window's page is loaded again after its web process ended.
//
// A web process ends for reasons the program does not choose (the system's out-of-memory killer, a
// crash in the engine); the page it showed is gone, and the view keeps its last picture for good unless
// the page is loaded again. Loading at once is right for a one-off end. A page that dies again soon after
// each load (memory that stays short, a crash the page itself sets off) would otherwise be loaded in a
// tight loop, each load costing a new process and the page's first full read: so each end that follows a
// short life waits twice as long as the last, up to kLongestPause, and a page that has lived kSettled
// since its load starts over with no pause.
//
// Contract: one instance per view, called on the thread that owns the view; `now` is steady time.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace zu::shell {

class PageRestarts {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kFirstPause{1};
    static constexpr std::chrono::seconds kLongestPause{60};
    static constexpr std::chrono::seconds kSettled{60};

    // The page ended at `now`: the pause before it is loaded again (zero: at once).
    Clock::duration ended(Clock::time_point now) {
        if (!loaded_at_ || now - *loaded_at_ >= kSettled) {
            pause_ = Clock::duration::zero();
        } else if (pause_ == Clock::duration::zero()) {
            pause_ = kFirstPause;
        } else {
            pause_ = std::min<Clock::duration>(pause_ * 2, kLongestPause);
        }
        loaded_at_ = now + pause_;
        return pause_;
    }

  private:
    std::optional<Clock::time_point> loaded_at_;
    Clock::duration pause_ = Clock::duration::zero();
};

}  // namespace zu::shell
