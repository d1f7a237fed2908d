#pragma once
/// The stress program: host threads drive the plug-in through its entry points on the
/// simulator, across a series of runtimes, with faults injected, and check that every frame a
/// handler took comes back exactly once with the right outputs or the expected report.

#include "plugin_library.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace reliability {

/// Size of a stress run.
struct StressOptions {
    /// Frames submitted in all, spread over runtimes of `framesPerRuntime` frames each.
    size_t totalFrames = 12000;
    size_t framesPerRuntime = 4000;
    size_t hostThreads = 8;
    /// Simulated cards of every runtime; 0: 2, 3 or 4 cards, changing from runtime to runtime.
    size_t cards = 0;
    uint64_t seed = 20261222;
    /// A run with no progress for this long is a hang (see `HangWatchdog`).
    std::chrono::seconds hangLimit{60};
    /// One line per runtime on standard output.
    bool verbose = false;

    /// `defaults` with what the variables QV_STRESS_FRAMES, QV_STRESS_FRAMES_PER_RUNTIME,
    /// QV_STRESS_THREADS, QV_STRESS_CARDS, QV_STRESS_SEED and QV_STRESS_VERBOSE set.
    static StressOptions fromEnvironment(StressOptions defaults);
};

/// What a run counted. The first four figures must be 0 in every run.
struct StressFigures {
    uint64_t lost = 0;         ///< frames that should have been called back and were not
    uint64_t duplicated = 0;   ///< second or later callbacks of one frame
    uint64_t wrong = 0;        ///< wrong outputs, reports or identities; entry points that threw
    uint64_t leakedTasks = 0;  ///< callbacks still held by the plug-in after `cleanupPlugin`

    uint64_t submitted = 0;
    uint64_t calledBack = 0;
    uint64_t succeeded = 0;
    uint64_t failedAsExpected = 0;    ///< error callbacks with the expected report
    uint64_t injectedRunFaults = 0;   ///< of those: device runs the simulator failed
    uint64_t cancelledAtCleanup = 0;  ///< frames still queued at the release, called back cancelled
    uint64_t droppedAtCleanup = 0;    ///< frames never called back (none may be)
    uint64_t neverEligible = 0;       ///< frames no handler may take (called back with a report)
    uint64_t runtimes = 0;
    uint64_t agentsFreedInFlight = 0;

    /// Resident memory after the first runtime that brought the total to 10,000 frames or more,
    /// and at the end, each measured after `cleanupPlugin` and after `malloc_trim` has returned
    /// the allocator's free pages: what is still allocated, whatever the allocator keeps.
    size_t rssAfter10k = 0;
    uint64_t framesAtRssAfter10k = 0;
    size_t rssAtEnd = 0;
    /// The same two figures before `malloc_trim`. They include the free pages of the allocator's
    /// per-thread arenas, which grow with every new thread up to the allocator's arena limit.
    size_t untrimmedRssAfter10k = 0;
    size_t untrimmedRssAtEnd = 0;
    double seconds = 0;

    /// The first problems found, each described with its frame.
    std::vector<std::string> problems;
};

/// Runs the stress program with the simulator plug-in `plugin`, writing models and the
/// simulator configuration into `folder` (the process's AXSIM_CONFIG is set to a file there).
/// Blocks until the run ends; aborts the process with a thread dump when it hangs.
StressFigures runStress(const PluginLibrary& plugin, const std::filesystem::path& folder,
                        const StressOptions& options);

}  // namespace reliability
