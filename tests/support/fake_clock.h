// Test support: a clock that stands still until the test moves it. Its function() fits every
// seam that takes the store's clock (whole seconds since the Unix epoch).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace zu::test {

class FakeClock {
  public:
    explicit FakeClock(std::int64_t start = 1'700'000'000)
        : now_(std::make_shared<std::atomic<std::int64_t>>(start)) {}

    std::int64_t now() const { return now_->load(); }
    void set(std::int64_t t) { now_->store(t); }
    void advance(std::int64_t seconds) { now_->fetch_add(seconds); }

    // A copyable function reading this clock; it stays valid after the FakeClock is gone.
    std::function<std::int64_t()> function() const {
        return [now = now_] { return now->load(); };
    }

  private:
    std::shared_ptr<std::atomic<std::int64_t>> now_;
};

}  // namespace zu::test
