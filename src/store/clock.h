// The clock behind every time the program takes itself: whole seconds since the Unix epoch.
// It is a seam: the store, and through it the engine, take a Clock at construction so that tests can
// hold time still or move it.
#pragma once

#include <cstdint>
#include <functional>

namespace zu {

using Clock = std::function<std::int64_t()>;

// The system clock as whole seconds since 1970-01-01 00:00:00 UTC, the fraction dropped; 0 while the
// clock stands before 1970.
std::int64_t system_now();

// The rule above applied to a time in nanoseconds since the epoch (negative before it).
std::int64_t whole_seconds_since_epoch(std::int64_t nanoseconds);

}  // namespace zu
