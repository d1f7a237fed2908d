// The stress program as a test: host threads, several cards and models, injected faults, agents
// freed with frames in flight and runtimes released with frames queued. Short by default;
// scripts/stress runs it for a million frames (QV_STRESS_FRAMES) and reports the figures.

#include "plugin_library.h"
#include "stress_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

namespace reliability {
namespace {

void printFigures(const StressFigures& figures, const StressOptions& options) {
    std::cout << "stress: " << figures.submitted << " frames in " << figures.runtimes
              << " runtimes, " << options.hostThreads << " host threads, seed " << options.seed
              << ", " << figures.seconds << " s\n"
              << "stress: called back " << figures.calledBack << " (" << figures.succeeded
              << " with outputs equal to the reference, " << figures.failedAsExpected
              << " with the expected report, of which " << figures.injectedRunFaults
              << " injected run faults)\n"
              << "stress: cancelled at cleanup " << figures.cancelledAtCleanup
              << ", dropped at cleanup " << figures.droppedAtCleanup << "; "
              << figures.neverEligible
              << " no handler could take, reported as such; agents freed with frames in flight "
              << figures.agentsFreedInFlight << "\n"
              << "stress: lost " << figures.lost << ", duplicated " << figures.duplicated
              << ", wrong " << figures.wrong << ", callbacks held after cleanup "
              << figures.leakedTasks << "\n";
    auto growth = [](size_t before, size_t after) {
        return 100.0 * (static_cast<double>(after) - static_cast<double>(before)) /
               static_cast<double>(before);
    };
    if (figures.rssAfter10k != 0) {
        std::cout << std::showpos << "stress: RSS after " << figures.framesAtRssAfter10k
                  << " frames " << figures.rssAfter10k / 1024 << " KiB, after " << figures.submitted
                  << " frames " << figures.rssAtEnd / 1024 << " KiB ("
                  << growth(figures.rssAfter10k, figures.rssAtEnd) << " %)\n"
                  << "stress: before malloc_trim: " << figures.untrimmedRssAfter10k / 1024
                  << " KiB and " << figures.untrimmedRssAtEnd / 1024 << " KiB ("
                  << growth(figures.untrimmedRssAfter10k, figures.untrimmedRssAtEnd) << " %)\n"
                  << std::noshowpos;
    }
    std::cout << std::flush;
}

// The figures every run must show, whatever its size.
void expectEveryTakenFrameOnce(const StressFigures& figures, const StressOptions& options) {
    for (const std::string& problem : figures.problems) {
        ADD_FAILURE() << problem;
    }
    EXPECT_EQ(figures.lost, 0u);
    EXPECT_EQ(figures.duplicated, 0u);
    EXPECT_EQ(figures.wrong, 0u);
    EXPECT_EQ(figures.leakedTasks, 0u);
    // Every frame came back once: run, failed, or cancelled when its runtime was released.
    EXPECT_EQ(figures.droppedAtCleanup, 0u);
    EXPECT_EQ(figures.calledBack, figures.submitted);
    EXPECT_GE(figures.submitted, options.totalFrames);
    EXPECT_GT(figures.succeeded, 0u);
    EXPECT_GT(figures.injectedRunFaults, 0u);
}

TEST(Stress, EveryTakenFrameComesBackOnceAcrossFaultsAndRuntimeReleases) {
    const StressOptions options = StressOptions::fromEnvironment(StressOptions{});
    const std::filesystem::path folder = std::filesystem::path(std::getenv("HOME")) / "stress";
    const StressFigures figures = runStress(simulatorPlugin(), folder, options);
    printFigures(figures, options);

    expectEveryTakenFrameOnce(figures, options);
    if (options.totalFrames >= 1000000) {
        // The long run's memory figure (scripts/stress, which limits glibc's arenas): what stays
        // allocated is flat within 5 % from ten thousand frames on. Before malloc_trim the size
        // also holds the free pages of the last runtime's peak, which vary with its queue.
        EXPECT_LE(static_cast<double>(figures.rssAtEnd),
                  1.05 * static_cast<double>(figures.rssAfter10k));
    }
}

// Sixty-four cores, each with its own pipeline, on one runtime queue. Short by default; only
// QV_STRESS_WIDE_FRAMES changes its size (scripts/stress sets it for a longer run).
TEST(Stress, SixteenCardsCallEveryTakenFrameBackOnce) {
    StressOptions options;
    options.cards = 16;
    options.totalFrames = 2000;
    options.framesPerRuntime = 1000;
    if (const char* frames = std::getenv("QV_STRESS_WIDE_FRAMES")) {
        options.totalFrames = std::stoull(frames);
        options.framesPerRuntime = std::max<size_t>(options.totalFrames / 10, 1000);
    }
    const std::filesystem::path folder =
        std::filesystem::path(std::getenv("HOME")) / "stress-16-cards";
    const StressFigures figures = runStress(simulatorPlugin(), folder, options);
    printFigures(figures, options);
    expectEveryTakenFrameOnce(figures, options);
}

}  // namespace
}  // namespace reliability
