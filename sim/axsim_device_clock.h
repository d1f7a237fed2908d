#pragma once
// The monotonic clock that times simulated device runs, loads and connects against absolute
// deadlines.

#include <cstdint>

namespace axsim {

/// Longest device time, load time or connect time a file may give, in microseconds: an hour
/// bounds every wait and keeps the conversions to scaled nanoseconds in range.
inline constexpr std::uint64_t maxWaitMicros = std::uint64_t{3600} * 1000 * 1000;

/// Nanoseconds of the monotonic clock.
std::int64_t monotonicNanos();

/// Blocks until the monotonic clock reaches `deadlineNanos`; returns at once for a past deadline.
/// Waking depends only on the clock, so time spent before the call counts against the deadline.
void sleepUntilNanos(std::int64_t deadlineNanos);

}  // namespace axsim
