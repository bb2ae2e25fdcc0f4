// Test support: waiting for a positive sign from work on another thread (a loop, the keeper, a worker).
#pragma once

#include <chrono>
#include <thread>

namespace zu::test {

// Polls until cond holds; whether it did. The deadline only ends a broken test, so it is generous: the
// loops under the sanitizers on a busy machine can be slow to get going.
template <typename Cond>
bool eventually(Cond cond) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

}  // namespace zu::test
