// Test support of the program suite: a credential store whose calls can be held inside, as a keyring
// holds a call while its unlock prompt waits for a person, counting how many calls run at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "shell/credential_store.h"

namespace zu::test {

class GatedStore final : public shell::CredentialStore {
  public:
    tl::expected<std::optional<std::string>, shell::CredentialError> read(shell::Unlock) override {
        std::unique_lock lock(mutex_);
        enter(lock, hold_reads_);
        auto text = text_;
        leave();
        return text;
    }

    tl::expected<void, shell::CredentialError> write(const std::string& text) override {
        std::unique_lock lock(mutex_);
        enter(lock, hold_writes_);
        text_ = text;
        ++writes_;
        leave();
        return {};
    }

    // Calls that come in from now on wait inside until the hold is lifted.
    void hold_reads(bool hold) { set(hold_reads_, hold); }
    void hold_writes(bool hold) { set(hold_writes_, hold); }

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
    // A held call gives up after a while, so that a test whose code under test is wrong fails instead
    // of hanging.
    void enter(std::unique_lock<std::mutex>& lock, const bool& hold) {
        max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
        if (!hold) return;
        ++held_;
        lifted_.wait_for(lock, std::chrono::seconds(30), [&] { return !hold; });
        --held_;
    }
    void leave() { --in_flight_; }
    void set(bool& flag, bool hold) {
        {
            std::lock_guard lock(mutex_);
            flag = hold;
        }
        lifted_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable lifted_;
    std::optional<std::string> text_;  // guarded by mutex_, as is everything below
    bool hold_reads_ = false;
    bool hold_writes_ = false;
    int held_ = 0;
    int in_flight_ = 0;
    int max_in_flight_ = 0;
    int writes_ = 0;
};

}  // namespace zu::test
