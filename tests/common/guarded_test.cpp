// Guarded<T>: the value only through a held access, an access that was moved from reaches nothing, and a
// wait lets the mutex go until what it waits for has been changed under it.
#include "common/guarded.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zu {
namespace {

TEST(GuardedTest, MovedFromAccessReachesNothingAndTheMoveKeepsTheLock) {
    Guarded<int> value(1);
    auto first = value.lock();
    auto second = std::move(first);
    EXPECT_EQ(first.operator->(), nullptr);  // NOLINT(bugprone-use-after-move): what the move left
    *second = 2;
    EXPECT_EQ(*second, 2);
    // The lock moved with it: a second thread gets the value only once `second` is gone.
    std::thread other([&value] { EXPECT_EQ(*value.lock(), 3); });
    *second = 3;
    { auto done = std::move(second); }
    other.join();
}

TEST(GuardedTest, WaitLetsTheMutexGoUntilItsPredicateHolds) {
    Guarded<std::vector<int>> queue;
    std::thread waiter([&queue] {
        auto held = queue.lock();
        held.wait([&held] { return held->size() == 2; });
        EXPECT_EQ((*held)[1], 2);
    });
    for (int i = 1; i <= 2; ++i) {
        queue.lock()->push_back(i);  // would deadlock if the waiter kept the mutex while it sleeps
        queue.notify_all();
    }
    waiter.join();
}

}  // namespace
}  // namespace zu
