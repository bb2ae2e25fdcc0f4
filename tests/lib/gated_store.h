// Test support of the program suite: a credential store whose reads can be held inside, as a keyring
// holds a call while its unlock prompt waits for a person, whose writes can answer late, as a slow
// keyring's do, and which counts how many calls run at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/guarded.h"
#include "shell/credential_store.h"

namespace zu::test {

class GatedStore final : public shell::CredentialStore {
  public:
    tl::expected<std::optional<std::string>, shell::CredentialError> read(shell::Unlock) override {
        auto state = state_.lock();
        const bool held = enter(state);
        --state->in_flight;
        if (held && state->held_failure.has_value()) {
            return tl::unexpected(shell::CredentialError{state->held_failure.value(), "the held read ended"});
        }
        return state->text;
    }

    tl::expected<void, shell::CredentialError> write(const std::string& text) override {
        std::chrono::milliseconds delay{0};
        {
            auto state = state_.lock();
            state->max_in_flight = std::max(state->max_in_flight, ++state->in_flight);
            // A slow keyring: this write answers late, whatever else happens meanwhile.
            delay = std::exchange(state->next_write_delay, std::chrono::milliseconds(0));
            if (delay.count() > 0) ++state->held;
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        auto state = state_.lock();
        if (delay.count() > 0) --state->held;
        state->text = text;
        ++state->writes;
        --state->in_flight;
        return {};
    }

    // Reads that come in from now on wait inside until the hold is lifted.
    void hold_reads(bool hold) {
        state_.lock()->hold_reads = hold;
        state_.notify_all();
    }
    // The reads held now end with this failure, as a call does when its keyring leaves the bus; reads
    // that come in afterwards are not held.
    void fail_held_reads(shell::CredentialError::Kind kind) {
        {
            auto state = state_.lock();
            state->held_failure = kind;
            state->hold_reads = false;
        }
        state_.notify_all();
    }
    // The next write takes this long to answer.
    void delay_next_write(std::chrono::milliseconds delay) { state_.lock()->next_write_delay = delay; }

    void set_text(std::optional<std::string> text) { state_.lock()->text = std::move(text); }
    std::optional<std::string> text() const { return state_.lock()->text; }
    int held() const { return state_.lock()->held; }  // calls waiting inside right now
    int in_flight() const { return state_.lock()->in_flight; }
    int writes() const { return state_.lock()->writes; }
    int max_in_flight() const { return state_.lock()->max_in_flight; }

  private:
    struct State {
        std::optional<std::string> text;
        bool hold_reads = false;
        std::optional<shell::CredentialError::Kind> held_failure;  // how held reads end
        std::chrono::milliseconds next_write_delay{0};
        int held = 0;
        int in_flight = 0;
        int max_in_flight = 0;
        int writes = 0;
    };

    // Whether the call was held. A held read gives up after a while, so that a test whose code under
    // test is wrong fails instead of hanging.
    static bool enter(Guarded<State>::Access& state) {
        state->max_in_flight = std::max(state->max_in_flight, ++state->in_flight);
        if (!state->hold_reads) return false;
        ++state->held;
        state.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(30),
                         [&] { return !state->hold_reads; });
        --state->held;
        return true;
    }

    Guarded<State> state_;
};

}  // namespace zu::test
