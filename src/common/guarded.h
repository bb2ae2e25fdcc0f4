// Guarded<T>: a value that can be reached only while its mutex is held. lock() hands out an Access that
// holds the mutex for as long as it lives; there is no other way to the value, so code that forgets
// the lock does not compile.
//
// Waiting: an Access can wait on the value's own condition variable (wait, wait_until), which lets the
// mutex go while it sleeps and holds it again before the predicate is looked at; whoever changes what a
// waiter looks for calls notify_all() (with or without an Access).
//
// Any thread may lock. The mutex is not re-entrant: locking again while an Access of the same value
// lives on the same thread deadlocks. An Access that was moved from holds nothing and reaches nothing.
//
// The mutex is std::mutex unless another is named: FairMutex (common/fair_mutex.h) for a value that one
// thread takes again and again in a tight loop while others must get their turn.
#pragma once

#include <condition_variable>
#include <mutex>
#include <type_traits>
#include <utility>

namespace zu {

template <typename T, typename Mutex = std::mutex>
class Guarded {
    // std::condition_variable works with std::mutex only, and is the cheaper one there.
    using Signal = std::conditional_t<std::is_same_v<Mutex, std::mutex>, std::condition_variable,
                                      std::condition_variable_any>;

  public:
    template <typename... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Exclusive use of the value while it lives. Movable, so a function can hand one out.
    template <typename V>
    class BasicAccess {
      public:
        BasicAccess(BasicAccess&& other) noexcept
            : lock_(std::move(other.lock_)),
              value_(std::exchange(other.value_, nullptr)),
              changed_(std::exchange(other.changed_, nullptr)) {}
        BasicAccess& operator=(BasicAccess&& other) noexcept {
            lock_ = std::move(other.lock_);
            value_ = std::exchange(other.value_, nullptr);
            changed_ = std::exchange(other.changed_, nullptr);
            return *this;
        }

        V& operator*() const { return *value_; }
        V* operator->() const { return value_; }

        // Sleeps with the mutex let go until `ready()` holds (looked at with the mutex held).
        template <typename Ready>
        void wait(Ready ready) {
            changed_->wait(lock_, ready);
        }
        // The same, giving up at `deadline`; whether `ready()` holds.
        template <typename TimePoint, typename Ready>
        bool wait_until(const TimePoint& deadline, Ready ready) {
            return changed_->wait_until(lock_, deadline, ready);
        }

      private:
        friend class Guarded;
        BasicAccess(Mutex& mutex, V& value, Signal& changed)
            : lock_(mutex), value_(&value), changed_(&changed) {}
        std::unique_lock<Mutex> lock_;
        V* value_;
        Signal* changed_;
    };
    using Access = BasicAccess<T>;
    using ConstAccess = BasicAccess<const T>;

    Access lock() { return Access(mutex_, value_, changed_); }
    // A read: a const Guarded still takes its lock.
    ConstAccess lock() const { return ConstAccess(mutex_, value_, changed_); }

    // Wakes every wait of an Access of this value.
    void notify_all() const { changed_.notify_all(); }

  private:
    mutable Mutex mutex_;
    mutable Signal changed_;
    T value_;
};

}  // namespace zu
