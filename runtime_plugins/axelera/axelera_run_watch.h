#pragma once
/// The watch over one runtime's device runs: a run that has not returned within a bound is
/// reported once through the error path, naming its unit, so that a hung card shows while the
/// plug-in goes on waiting for it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/// Owns a thread that looks at every unit's run in progress about once a second. A run is overdue
/// once it has lasted longer than `kLongestRunFactor` times the longest run any unit has ended
/// with, and at least `kMinimumBound`; each overdue run is reported once (`ErrTimeout`, through
/// the error collection, the trace and the log), and left alone: nothing cancels it, and
/// `cleanupPlugin` still waits for it.
///
/// Threads: the pipeline threads (`UnitRuns::started` and `ended`, two clock readings and a few
/// atomic operations per run), the thread that builds the handlers (`unit`) and the watch thread.
class AxeleraRunWatch {
  public:
    /// The shortest time after which a run counts as overdue.
    static constexpr std::chrono::seconds kMinimumBound{4};
    /// How many times the longest run seen a run may last before it counts as overdue.
    static constexpr int64_t kLongestRunFactor = 10;

    /// The runs of one unit, written by its pipeline thread and read by the watch thread.
    class UnitRuns {
      public:
        /// Marks a run started now. Never blocks.
        void started() noexcept;
        /// Marks the run ended now and counts its length towards the longest run seen. Never
        /// blocks.
        void ended() noexcept;

      private:
        friend class AxeleraRunWatch;
        UnitRuns(std::shared_ptr<std::atomic<int64_t>> longest, std::string unitText);

        /// Steady-clock nanoseconds at which the run in progress started; 0 while none is.
        /// Release store by the pipeline thread, acquire load by the watch thread.
        std::atomic<int64_t> startedAt{0};
        /// The longest run seen on any unit of the runtime, in nanoseconds. Raised with relaxed
        /// compare-exchange: only its value matters, nothing is published through it.
        const std::shared_ptr<std::atomic<int64_t>> longestRun;
        /// "unit 5 (card 1 "metis-0:2:0", core 1)", for the report.
        const std::string description;
        /// The start of the run last reported. Watch thread only (under the watch's mutex).
        int64_t reportedStart = 0;
    };

    AxeleraRunWatch();
    /// Stops the watch thread and waits for it (at most its current report).
    ~AxeleraRunWatch();
    AxeleraRunWatch(const AxeleraRunWatch&) = delete;
    AxeleraRunWatch& operator=(const AxeleraRunWatch&) = delete;

    /// The runs of unit `unitIndex` (core `unitIndex` % 4 of card `unitIndex` / 4, whose name is
    /// `cardName`), now watched; starts the watch thread with the first unit. Shared with the
    /// unit's handler, which may outlive the watch. Throws what starting a thread throws.
    std::shared_ptr<UnitRuns> unit(size_t unitIndex, const std::string& cardName);

    /// The bound a run in progress is held to now, in nanoseconds.
    int64_t boundNanoseconds() const noexcept;

  private:
    void watch();
    void report(const UnitRuns& runs, int64_t lasted, int64_t bound) const;

    /// Shared with every unit's runs.
    const std::shared_ptr<std::atomic<int64_t>> longestRun;
    /// Guards `units`, `stopping` and every unit's `reportedStart`.
    std::mutex mutex;
    /// Woken (one waiter: the watch thread) only by the stop; otherwise the thread looks once a
    /// second.
    std::condition_variable stopRequested;
    /// Guarded by `mutex`.
    std::vector<std::shared_ptr<UnitRuns>> units;
    /// Guarded by `mutex`.
    bool stopping = false;
    /// Started by the first `unit`, joined by the destructor.
    std::thread watcher;
};
