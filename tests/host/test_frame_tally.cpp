// The accounting of a run of frames: when the wait for the run's end is over (every sender ended
// and every frame back, or a stall), what wakes the senders waiting for the warm-up, and what the
// report counts of measured and warm-up frames.

#include "qv_frame_tally.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using QV::Host::FrameRunReport;
using QV::Host::FrameTally;
using namespace std::chrono_literals;

constexpr auto kPoll = 1ms;
constexpr auto kHang = 60s;
const std::chrono::duration<double> kNoStall = 3600s;

const QV::RuntimeAgentIf::TensorContainer kNoOutputs;

/// Outputs of one tensor of `bytes`.
QV::RuntimeAgentIf::TensorContainer outputsOf(const std::vector<uint8_t>& bytes) {
    QV::RuntimeAgentIf::TensorContainer container;
    container.tensors.resize(1);
    container.tensors[0].allocUninitialized<uint8_t>(0, "output", {1, bytes.size()},
                                                     QV::BasicTensor::quant_params_t{});
    std::copy(bytes.begin(), bytes.end(), static_cast<uint8_t*>(container.tensors[0].data));
    return container;
}

/// The first answer of `awaitEnding` that is not `Waiting` (bounded by `kHang`).
FrameTally::Ending endingOf(FrameTally& tally, std::chrono::duration<double> stallLimit) {
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    uint64_t measuredBack = 0;
    FrameTally::Ending ending = FrameTally::Ending::Waiting;
    while ((ending = tally.awaitEnding(stallLimit, kPoll, measuredBack)) ==
               FrameTally::Ending::Waiting &&
           std::chrono::steady_clock::now() < deadline) {
    }
    return ending;
}

TEST(FrameTallyTest, TheRunEndsOnceEverySenderHasEndedAndEveryFrameIsBack) {
    FrameTally tally({}, 2, 2, FrameTally::Clock::now());
    const auto submittedAt = FrameTally::Clock::now();
    tally.countSubmitted(false);
    tally.countSubmitted(false);
    EXPECT_FALSE(tally.record(kNoOutputs, "", false, 0, submittedAt));
    uint64_t measuredBack = 0;
    EXPECT_EQ(tally.awaitEnding(kNoStall, kPoll, measuredBack), FrameTally::Ending::Waiting);
    EXPECT_EQ(measuredBack, 1u);
    // The last frame outstanding wakes the waiting thread; the senders have not ended yet.
    EXPECT_TRUE(tally.record(kNoOutputs, "", false, 0, submittedAt));
    tally.senderEnded();
    EXPECT_EQ(tally.awaitEnding(kNoStall, kPoll, measuredBack), FrameTally::Ending::Waiting);
    EXPECT_EQ(measuredBack, 2u);
    tally.senderEnded();
    EXPECT_EQ(tally.awaitEnding(kNoStall, kPoll, measuredBack), FrameTally::Ending::AllBack);
}

TEST(FrameTallyTest, OnlyFramesOutstandingWithoutACallbackMakeAStall) {
    FrameTally tally({}, 2, 1, FrameTally::Clock::now());
    tally.countSubmitted(false);
    tally.record(kNoOutputs, "", false, 0, FrameTally::Clock::now());
    // Nothing outstanding: however long ago the last callback was, the run waits for its sender.
    uint64_t measuredBack = 0;
    EXPECT_EQ(tally.awaitEnding(0s, kPoll, measuredBack), FrameTally::Ending::Waiting);
    tally.countSubmitted(false);
    EXPECT_EQ(endingOf(tally, 0s), FrameTally::Ending::Stalled);
    FrameRunReport report;
    report.stalled = true;
    tally.fillReport(report, std::nullopt, 0.0);
    EXPECT_EQ(report.missing, 1u);
    EXPECT_EQ(report.wallSeconds, 0.0);  // the measurement never started
}

TEST(FrameTallyTest, TheLastWarmUpFrameClaimedBackEndsTheWaitForTheWarmUp) {
    FrameTally tally({}, 1, 1, FrameTally::Clock::now());
    const auto submittedAt = FrameTally::Clock::now();
    for (int frame = 0; frame < 2; ++frame) {
        tally.claimWarmupFrame();
        tally.countSubmitted(true);
    }
    EXPECT_FALSE(tally.record(kNoOutputs, "", true, 0, submittedAt));
    // A run that ends first ends the wait.
    EXPECT_FALSE(tally.awaitWarmupFrames(kPoll, [] { return true; }));
    auto waiter = std::async(std::launch::async,
                             [&] { return tally.awaitWarmupFrames(kHang, [] { return false; }); });
    EXPECT_TRUE(tally.record(kNoOutputs, "", true, 0, submittedAt));
    tally.wakeWaiters();
    ASSERT_EQ(waiter.wait_for(kHang), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

TEST(FrameTallyTest, TheReportCountsMeasuredFramesApartFromTheWarmUp) {
    // One input, whose frames must give the output bytes {1, 2}.
    const auto start = FrameTally::Clock::now();
    FrameTally tally({{{1, 2}}}, 3, 1, start);
    const auto submittedAt = FrameTally::Clock::now();
    tally.claimWarmupFrame();
    tally.countSubmitted(true);
    for (int frame = 0; frame < 3; ++frame) {
        tally.countSubmitted(false);
    }
    const std::string failure = "lost [job=0, frame=";
    tally.record(kNoOutputs, failure + "0, task_id=1]", true, 0, submittedAt);
    tally.record(outputsOf({1, 2}), "", false, 0, submittedAt);
    tally.record(outputsOf({1, 3}), "", false, 0, submittedAt);
    tally.record(kNoOutputs, failure + "3, task_id=4]", false, 0, submittedAt);

    FrameRunReport report;
    tally.fillReport(report, start, 0.3);
    EXPECT_EQ(report.submitted, 3u);
    EXPECT_EQ(report.succeeded, 2u);
    EXPECT_EQ(report.failed, 1u);
    EXPECT_EQ(report.warmupSubmitted, 1u);
    EXPECT_EQ(report.warmupFailed, 1u);
    EXPECT_EQ(report.missing, 0u);
    EXPECT_EQ(report.outputsChecked, 2u);
    EXPECT_EQ(report.outputsVerified, 1u);
    const std::map<std::string, uint64_t> errors = {{"lost [job=*, frame=*, task_id=*]", 2}};
    EXPECT_EQ(report.errors, errors);
    EXPECT_EQ(report.latency.count, 2u);
    ASSERT_EQ(report.firstOutputs.size(), 1u);
    EXPECT_EQ(report.firstOutputs[0].bytes, (std::vector<uint8_t>{1, 2}));
    EXPECT_GE(report.wallSeconds, 0.0);
    EXPECT_DOUBLE_EQ(report.cpuMicrosecondsPerFrame, 0.3e6 / 3);
}

}  // namespace
