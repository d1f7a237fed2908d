#pragma once
/// The accounting of one run of frames: frames claimed and submitted by the sending threads,
/// frames called back (counts, errors, latencies, output checks, the first outputs), senders
/// ended; and the waits on it of the senders and of the thread that waits for the run's end.

#include "qv_frame_report.h"
#include "qv_runtime_agent_if.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace QV::Host {

/// Written by the senders (claims, submissions, their own end) and by the frames' callbacks on
/// any thread; read by the senders during the warm-up and by the thread that waits for the end.
/// Every frame's callback holds the tally (through what the run shares with its callbacks, in
/// qv_frame_runner.cpp), so one arriving after the run has given up on it (a stall) still finds
/// it alive.
class FrameTally {
  public:
    using Clock = std::chrono::steady_clock;

    /// A tally for a run of `senders` sending threads that began at `start`. When
    /// `expectedOutputs` is not empty, `expectedOutputs[k]` are the output bytes a measured frame
    /// of input k must give. Room for `frames` latencies is reserved.
    FrameTally(std::vector<std::vector<std::vector<uint8_t>>> expectedOutputs, uint64_t frames,
               unsigned senders, Clock::time_point start);

    FrameTally(const FrameTally&) = delete;
    FrameTally& operator=(const FrameTally&) = delete;

    // From the senders.

    /// Counts a warm-up frame a sender has claimed, before it submits it.
    void claimWarmupFrame() noexcept;
    /// Counts a frame handed to the plug-in (after `forwardAsync` returned).
    void countSubmitted(bool warm) noexcept;
    /// Counts a sender that has ended and wakes the waiting threads.
    void senderEnded() noexcept;
    /// Waits until every warm-up frame claimed so far has come back; false when `shouldEnd()`
    /// (asked every `poll` at least) says the run ends first. Woken by the callback of the last
    /// warm-up frame claimed so far.
    template <typename Rep, typename Period, typename ShouldEnd>
    bool awaitWarmupFrames(const std::chrono::duration<Rep, Period>& poll, ShouldEnd&& shouldEnd);

    // From the callbacks.

    /// Counts one frame that came back, with `errorMessage` (empty: it succeeded). `warm` and
    /// `inputIndex` are the frame's as it was sent, `submittedAt` its submission time. True when
    /// the waiting threads may have something to wait no longer for (nothing is outstanding, or
    /// the last warm-up frame claimed so far is back): the caller then calls `wakeWaiters`. Throws
    /// only `std::bad_alloc`.
    bool record(const RuntimeAgentIf::TensorContainer& outputs, const std::string& errorMessage,
                bool warm, size_t inputIndex, Clock::time_point submittedAt);
    /// Wakes the threads waiting on the tally.
    void wakeWaiters() noexcept;

    // From the thread that waits for the end.

    /// How a run's wait ended.
    enum class Ending {
        Waiting,  ///< neither yet: ask again
        AllBack,  ///< every sender has ended and every frame submitted has come back
        Stalled,  ///< frames are outstanding and none came back for `stallLimit`
    };
    /// Whether the run has ended; when not, waits up to `poll` (or until a callback or a sender's
    /// end wakes it) and says so with `Waiting`, and `measuredBack` is then the measured frames
    /// back so far.
    template <typename Rep, typename Period>
    Ending awaitEnding(const std::chrono::duration<double>& stallLimit,
                       const std::chrono::duration<Rep, Period>& poll, uint64_t& measuredBack);

    /// Fills in `report`'s counts, errors, outputs and latency, and its wall time from
    /// `measureStart` (nothing: the measurement never started) to the last measured callback, or
    /// to now when `report.stalled`, with the frame rate and `cpuSeconds` per measured frame
    /// that came back. Only once the senders are joined.
    void fillReport(FrameRunReport& report, const std::optional<Clock::time_point>& measureStart,
                    double cpuSeconds) const;

  private:
    uint64_t allSubmitted() const noexcept {
        return submitted.load(std::memory_order_acquire) +
               warmupSubmitted.load(std::memory_order_acquire);
    }

    const std::vector<std::vector<std::vector<uint8_t>>> expected;
    const unsigned senders;

    /// Guards the fields below that say so. Never held while calling into the plug-in.
    mutable std::mutex mutex;
    /// Notified when nothing is outstanding, when the last warm-up frame claimed so far is back,
    /// and as senders end; waited on by `awaitWarmupFrames` and `awaitEnding`.
    std::condition_variable changed;

    // Counted by the senders. Acquire and release: a reader that sees a count sees the frame's
    // earlier counts.
    std::atomic<uint64_t> submitted{0};        // measured frames handed to the plug-in
    std::atomic<uint64_t> warmupSubmitted{0};  // warm-up frames handed to the plug-in
    /// Every frame handed to the plug-in, for the callbacks; counted after the two above.
    std::atomic<uint64_t> submittedFrames{0};
    std::atomic<uint64_t> warmupClaimed{0};  // warm-up frames claimed by the senders
    std::atomic<unsigned> sendersEnded{0};

    // Counted by the callbacks.
    uint64_t completed = 0;                    // every frame; guarded by mutex
    uint64_t measuredCompleted = 0;            // guarded by mutex
    uint64_t measuredSucceeded = 0;            // guarded by mutex
    uint64_t warmupCompleted = 0;              // guarded by mutex
    uint64_t warmupFailed = 0;                 // guarded by mutex
    uint64_t outputsChecked = 0;               // guarded by mutex
    uint64_t outputsVerified = 0;              // guarded by mutex
    std::map<std::string, uint64_t> errors;    // guarded by mutex
    std::vector<double> latenciesMs;           // measured successes; guarded by mutex
    std::vector<OutputSample> firstOutputs;    // guarded by mutex
    bool haveOutputs = false;                  // guarded by mutex
    Clock::time_point lastCompletion;          // guarded by mutex
    Clock::time_point lastMeasuredCompletion;  // guarded by mutex
};

template <typename Rep, typename Period, typename ShouldEnd>
bool FrameTally::awaitWarmupFrames(const std::chrono::duration<Rep, Period>& poll,
                                   ShouldEnd&& shouldEnd) {
    std::unique_lock lock(mutex);
    while (warmupCompleted < warmupClaimed.load(std::memory_order_acquire)) {
        if (shouldEnd()) {
            return false;
        }
        changed.wait_for(lock, poll);
    }
    return !shouldEnd();
}

template <typename Rep, typename Period>
FrameTally::Ending FrameTally::awaitEnding(const std::chrono::duration<double>& stallLimit,
                                           const std::chrono::duration<Rep, Period>& poll,
                                           uint64_t& measuredBack) {
    std::unique_lock lock(mutex);
    const bool sendersFinished = sendersEnded.load(std::memory_order_acquire) == senders;
    if (sendersFinished && completed == allSubmitted()) {
        return Ending::AllBack;
    }
    if (completed < allSubmitted() && Clock::now() - lastCompletion > stallLimit) {
        return Ending::Stalled;
    }
    changed.wait_for(lock, poll);
    measuredBack = measuredCompleted;
    return Ending::Waiting;
}

}  // namespace QV::Host
