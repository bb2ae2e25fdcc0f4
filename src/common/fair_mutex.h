// FairMutex: a mutex that lets its waiters in in the order they came (a ticket lock).
//
// std::mutex lets whoever asks at the moment it is released take it, so a thread that releases it and
// takes it again at once, many times a second (a scan looking up one file after another), can keep a
// waiter out for seconds. With FairMutex a waiter waits at most for those who came before it, each for
// one hold.
//
// Satisfies Lockable; use it with std::unique_lock and std::condition_variable_any (Guarded does).
// Not re-entrant. Any thread may lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zu {

class FairMutex {
  public:
    FairMutex() = default;
    FairMutex(const FairMutex&) = delete;
    FairMutex& operator=(const FairMutex&) = delete;

    void lock() {
        std::unique_lock hold(mutex_);
        const std::uint64_t ticket = next_++;
        turn_.wait(hold, [&] { return serving_ == ticket; });
    }
    bool try_lock() {
        std::lock_guard hold(mutex_);
        if (next_ != serving_) return false;
        ++next_;
        return true;
    }
    void unlock() {
        {
            std::lock_guard hold(mutex_);
            ++serving_;
        }
        turn_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ = 0;     // the ticket the next locker draws
    std::uint64_t serving_ = 0;  // the ticket whose turn it is
};

}  // namespace zu
