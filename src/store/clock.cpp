#include "store/clock.h"

#include <chrono>

namespace zu {

std::int64_t whole_seconds_since_epoch(std::int64_t nanoseconds) {
    // Before 1970 every time counts as 0; after it the fraction is dropped (division truncates).
    return nanoseconds < 0 ? 0 : nanoseconds / 1'000'000'000;
}

std::int64_t system_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return whole_seconds_since_epoch(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

}  // namespace zu
