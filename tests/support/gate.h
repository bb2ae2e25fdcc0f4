// Test support: a point where work under test stops and waits for the test. The work calls arrive()
// at that point; the `hold_at`-th arrival (1 for the first) stops there until the test calls release(),
// and every other arrival passes. So a test makes a change while the work is exactly there, without
// timing anything.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "common/guarded.h"

namespace zu::test {

class Gate {
  public:
    explicit Gate(int hold_at = 1) : hold_at_(hold_at) {}

    // A seam that arrives at `gate` (shared, so the seam may outlive the test's own reference).
    static std::function<void()> seam(const std::shared_ptr<Gate>& gate) {
        return [gate] { gate->arrive(); };
    }

    void arrive() {
        auto held = state_.lock();
        if (++held->arrivals != hold_at_) return;
        state_.notify_all();
        held.wait([&] { return held->released; });
    }
    // Waits until the held arrival is there (a positive sign; the bound only ends a broken test).
    void wait_until_held() {
        auto held = state_.lock();
        ASSERT_TRUE(held.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(60),
                                    [&] { return held->arrivals >= hold_at_; }))
            << "the work never got to the gate";
    }
    void release() {
        state_.lock()->released = true;
        state_.notify_all();
    }
    int arrivals() const { return state_.lock()->arrivals; }

  private:
    struct State {
        int arrivals = 0;
        bool released = false;
    };
    const int hold_at_;
    Guarded<State> state_;
};

}  // namespace zu::test
