// Guarded<T>: a value that can be reached only while its mutex is held. lock() hands out an Access that
// holds the mutex for as long as it lives; there is no other way to the value, so code that forgets
// the lock does not compile.
//
// Any thread may lock. The mutex is not re-entrant: locking again while an Access of the same value
// lives on the same thread deadlocks.
#pragma once

#include <mutex>
#include <utility>

namespace zu {

template <typename T>
class Guarded {
  public:
    template <typename... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Exclusive use of the value while it lives. Movable, so a function can hand one out.
    template <typename V>
    class BasicAccess {
      public:
        V& operator*() const { return *value_; }
        V* operator->() const { return value_; }

      private:
        friend class Guarded;
        BasicAccess(std::mutex& mutex, V& value) : lock_(mutex), value_(&value) {}
        std::unique_lock<std::mutex> lock_;
        V* value_;
    };
    using Access = BasicAccess<T>;
    using ConstAccess = BasicAccess<const T>;

    Access lock() { return Access(mutex_, value_); }
    // A read: a const Guarded still takes its lock.
    ConstAccess lock() const { return ConstAccess(mutex_, value_); }

  private:
    mutable std::mutex mutex_;
    T value_;
};

}  // namespace zu
