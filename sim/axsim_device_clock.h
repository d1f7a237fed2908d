#pragma once
// The monotonic clock that times simulated device runs against absolute deadlines.

#include <cstdint>

namespace axsim {

/// Nanoseconds of the monotonic clock.
std::int64_t monotonicNanos();

/// Blocks until the monotonic clock reaches `deadlineNanos`; returns at once for a past deadline.
/// Waking depends only on the clock, so time spent before the call counts against the deadline.
void sleepUntilNanos(std::int64_t deadlineNanos);

}  // namespace axsim
