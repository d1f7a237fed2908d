#pragma once
/// Turns a hang into a failure: when a run makes no progress for too long, prints what it was
/// doing and a backtrace of every thread, then aborts the process.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace reliability {

/// A thread that watches a progress counter. Whoever makes progress calls `progress()`; when
/// the counter has not moved for `limit`, the watchdog writes `describe()`, the state of every
/// thread of the process (from /proc, and a gdb backtrace when gdb is installed) to standard
/// error and calls `std::abort`. Destruction stops the watch (blocks until its thread ends).
class HangWatchdog {
  public:
    HangWatchdog(std::chrono::seconds limit, std::function<std::string()> describe);
    ~HangWatchdog();

    HangWatchdog(const HangWatchdog&) = delete;
    HangWatchdog& operator=(const HangWatchdog&) = delete;

    /// Records progress; never blocks.
    void progress() noexcept { ticks.fetch_add(1, std::memory_order_relaxed); }

  private:
    void watch();
    [[noreturn]] void fire();

    const std::chrono::seconds limit;
    const std::function<std::string()> describe;
    /// Relaxed: only its change matters, not what it orders.
    std::atomic<uint64_t> ticks{0};
    std::mutex mutex;
    /// Wakes the watch thread for the stop. Guarded by `mutex`.
    std::condition_variable stopRequested;
    /// Guarded by `mutex`.
    bool stopping = false;
    std::thread watcher;
};

}  // namespace reliability
