// Test support of the program suite: a credential store whose reads can be held inside, as a keyring
// holds a call while its unlock prompt waits for a person, whose writes can answer late, as a slow
// keyring's do, and which counts how many calls run at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "shell/credential_store.h"

namespace zu::test {

class GatedStore final : public shell::CredentialStore {
  public:
    tl::expected<std::optional<std::string>, shell::CredentialError> read(shell::Unlock) override {
        std::unique_lock lock(mutex_);
        const bool held = enter(lock, hold_reads_);
        leave();
        if (held && held_failure_.has_value()) {
            return tl::unexpected(shell::CredentialError{held_failure_.value(), "the held read ended"});
        }
        return text_;
    }

    tl::expected<void, shell::CredentialError> write(const std::string& text) override {
        std::unique_lock lock(mutex_);
        max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
        if (next_write_delay_.count() > 0) {
            // A slow keyring: this write answers late, whatever else happens meanwhile.
            const auto delay = std::exchange(next_write_delay_, std::chrono::milliseconds(0));
            ++held_;
            lock.unlock();
            std::this_thread::sleep_for(delay);
            lock.lock();
            --held_;
        }
        text_ = text;
        ++writes_;
        leave();
        return {};
    }

    // Reads that come in from now on wait inside until the hold is lifted.
    void hold_reads(bool hold) {
        {
            std::lock_guard lock(mutex_);
            hold_reads_ = hold;
        }
        lifted_.notify_all();
    }
    // The reads held now end with this failure, as a call does when its keyring leaves the bus; reads
    // that come in afterwards are not held.
    void fail_held_reads(shell::CredentialError::Kind kind) {
        {
            std::lock_guard lock(mutex_);
            held_failure_ = kind;
            hold_reads_ = false;
        }
        lifted_.notify_all();
    }
    // The next write takes this long to answer.
    void delay_next_write(std::chrono::milliseconds delay) {
        std::lock_guard lock(mutex_);
        next_write_delay_ = delay;
    }

    void set_text(std::optional<std::string> text) {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
    }
    std::optional<std::string> text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    int held() const {  // calls waiting inside right now
        std::lock_guard lock(mutex_);
        return held_;
    }
    int in_flight() const {
        std::lock_guard lock(mutex_);
        return in_flight_;
    }
    int writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    int max_in_flight() const {
        std::lock_guard lock(mutex_);
        return max_in_flight_;
    }

  private:
    // A held read gives up after a while, so that a test whose code under test is wrong fails instead
    // of hanging.
    // Whether the call was held.
    bool enter(std::unique_lock<std::mutex>& lock, const bool& hold) {
        max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
        if (!hold) return false;
        ++held_;
        lifted_.wait_for(lock, std::chrono::seconds(30), [&] { return !hold; });
        --held_;
        return true;
    }
    void leave() { --in_flight_; }

    mutable std::mutex mutex_;
    std::condition_variable lifted_;
    std::optional<std::string> text_;  // guarded by mutex_, as is everything below
    bool hold_reads_ = false;
    std::optional<shell::CredentialError::Kind> held_failure_;  // how held reads end
    std::chrono::milliseconds next_write_delay_{0};
    int held_ = 0;
    int in_flight_ = 0;
    int max_in_flight_ = 0;
    int writes_ = 0;
};

}  // namespace zu::test
