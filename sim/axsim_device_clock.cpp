// The monotonic clock of simulated device runs.
#include "axsim_device_clock.h"

#include <cerrno>
#include <ctime>

namespace axsim {

namespace {

constexpr std::int64_t nanosPerSecond = 1000 * 1000 * 1000;

}  // namespace

std::int64_t monotonicNanos() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * nanosPerSecond + now.tv_nsec;
}

void sleepUntilNanos(std::int64_t deadlineNanos) {
    timespec deadline{};
    deadline.tv_sec = deadlineNanos / nanosPerSecond;
    deadline.tv_nsec = deadlineNanos % nanosPerSecond;
    // An absolute wait on the same clock: a signal's interruption resumes toward the same time.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

}  // namespace axsim
