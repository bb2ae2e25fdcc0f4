// FairMutex: a waiter gets its turn before whoever held the mutex can take it again.
#include "common/fair_mutex.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace zu {
namespace {

// The scheduler state of one thread of this process ('R' running, 'S' asleep, ...).
char state_of(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state follows the command name, which is in parentheses and may hold spaces.
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

TEST(FairMutexTest, AWaiterGoesBeforeTheHolderTakesItAgain) {
    FairMutex mutex;
    mutex.lock();
    std::atomic<pid_t> waiter_tid{0};
    std::atomic<bool> waiter_held{false};
    std::thread waiter([&] {
        waiter_tid = gettid();
        mutex.lock();
        waiter_held = true;
        mutex.unlock();
    });
    // A positive sign that the waiter is in line: asleep inside lock() (nothing else it does sleeps).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((waiter_tid == 0 || state_of(waiter_tid) != 'S') && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(state_of(waiter_tid), 'S') << "the waiter never got in line";

    // A thread that lets go and takes it again at once (a scan, file after file) waits for the one in line.
    mutex.unlock();
    mutex.lock();
    EXPECT_TRUE(waiter_held) << "the holder took the mutex again ahead of the waiter";
    mutex.unlock();
    waiter.join();
}

}  // namespace
}  // namespace zu
