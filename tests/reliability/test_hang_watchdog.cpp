// The stress program's watchdog: a run that stops making progress ends with the run's state and
// the threads' backtraces instead of hanging the test.

#include "hang_watchdog.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <string>

namespace reliability {
namespace {

TEST(HangWatchdogDeathTest, NoProgressAbortsWithTheRunStateAndTheThreads) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With gdb installed the report carries its backtraces (frame lines "#0 ..."); without, it
    // says so.
    const std::string threads = ::access("/usr/bin/gdb", X_OK) == 0
                                    ? "gdb backtrace of every thread:\n(.|\n)*#0 "
                                    : "gdb is not installed";
    EXPECT_DEATH(
        {
            HangWatchdog watchdog(std::chrono::seconds(1),
                                  [] { return std::string("phase 'waiting for nothing'\n"); });
            // A real hang: nothing will ever set this promise.
            std::promise<void> never;
            never.get_future().wait();
        },
        "HANG: no progress for 1 s\nphase 'waiting for nothing'\n(.|\n)*Threads:\n(.|\n)*" +
            threads + "(.|\n)*aborting the hung run");
}

}  // namespace
}  // namespace reliability
