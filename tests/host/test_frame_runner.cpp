// Frame submission and measurement through an agent of the fake plug-in: windows, errors,
// parameters, stop, stalls, submission failures, warm-up, duration, output checks; the latency
// summary; the host's recomputation of the simulator's outputs.

#include "fake_plugin_state.h"
#include "qv_frame_runner.h"
#include "qv_plugin_loader.h"
#include "qv_runtime_agent_if.h"
#include "qv_sim_outputs.h"
#include "sim_checksum.h"
#include "sim_model_file.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using QV::Host::FrameRunReport;
using QV::Host::FrameRunSettings;
using QV::Host::OutputSample;
using QV::Host::PluginLibrary;
using QV::Host::runFrames;
using QV::Host::topScores;

// Drives `runFrames` against an agent of the fake plug-in, then checks the helpers around it on
// plain values. Each fixture test writes a JSON model whose `fake_` members steer the plug-in,
// builds settings whose first input bytes decide how a frame fares, and compares the report with
// counts worked out by hand. The plug-in's state lives in the loaded library and outlasts a single
// test, so `SetUp` must take a baseline before frames are sent. The later tests cover the latency
// summary, the host's recomputation of simulator outputs, error texts and top scores.
class FrameRunnerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // `RTLD_NOLOAD` loads nothing: it yields a handle only if the library is already in the
        // process, which the `plugin` member has seen to before `SetUp` runs. The state found is
        // therefore the one the agents use. The `dlclose` below gives back just this extra
        // reference, and `state` stays valid while `plugin` holds the library.
        void* handle = ::dlopen(FAKE_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(handle, nullptr);
        state = reinterpret_cast<FakePluginState* (*)()>(::dlsym(handle, "fakePluginState"))();
        ::dlclose(handle);
        // A frame an earlier test of this process left unanswered stays outstanding: peaks
        // count from there.
        leftOver = state->outstanding.load(std::memory_order_relaxed);
        // The peak restarts at the frames still outstanding, not at zero, so tests compare it with
        // `leftOver` plus their own limit.
        state->peakOutstanding.store(leftOver, std::memory_order_relaxed);
    }

    /// An agent of the fake plug-in for a model with these fake members, configured.
    QV::Host::AgentPtr agentFor(const nlohmann::json& model) {
        // HOME has to be set. The path is the same on every call, so a new model overwrites the
        // one before.
        const std::string path = std::string(std::getenv("HOME")) + "/model.axsim";
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the plug-in is given the path.
        std::ofstream(path) << model.dump();
        QV::Host::AgentPtr agent = plugin.createAgent(path);
        // A named object rather than a temporary, because the access struct takes its address. It
        // is an empty JSON object, not null.
        const nlohmann::json none = nlohmann::json::object();
        agent->Configure(QV::ModelParamsReadAccess{&none});
        return agent;
    }

    /// Settings with frame inputs of shape 1x1x2x1 whose first bytes are `firstBytes`.
    static FrameRunSettings settingsWith(std::vector<uint8_t> firstBytes, uint64_t frames) {
        FrameRunSettings settings;
        settings.frames = frames;
        // One input tensor of 1 * 1 * 2 * 1 = 2 bytes, which is why each buffer below holds two.
        settings.inputShapes = {{1, 1, 2, 1}};
        for (const uint8_t first : firstBytes) {
            // One frame input with a single tensor. The first byte is what the fake looks at to
            // fail or drop a frame, and its outputs count up from it.
            settings.inputs.push_back({{first, 0}});
        }
        settings.params = {{"DEVICE", {{{"DeviceType", "METIS"}}}}};
        return settings;
    }

    // A fixture member, so the library outlives the agents, which are locals of the test bodies.
    PluginLibrary plugin{FAKE_PLUGIN_PATH};
    FakePluginState* state = nullptr;
    int leftOver = 0;  // frames outstanding when the test began
    // Passed as the stop flag by tests that must end by themselves; nothing sets it.
    std::atomic<bool> noStop{false};
};

TEST_F(FrameRunnerTest, EveryFrameReturnsAndEachThreadKeepsItsWindow) {
    auto agent = agentFor({{"fake_scores", 4}, {"fake_delay_us", 200}});
    FrameRunSettings settings = settingsWith({10, 20, 30}, 90);
    settings.threads = 3;
    settings.inFlightPerThread = 2;
    const FrameRunReport report = runFrames(*agent, settings, noStop);
    EXPECT_EQ(report.requested, 90u);
    EXPECT_EQ(report.submitted, 90u);
    EXPECT_EQ(report.succeeded, 90u);
    EXPECT_EQ(report.failed, 0u);
    EXPECT_EQ(report.missing, 0u);
    EXPECT_FALSE(report.interrupted);
    EXPECT_FALSE(report.stalled);
    // 3 threads with 2 frames each allow 6 at once, on top of frames left over from earlier tests.
    EXPECT_LE(state->peakOutstanding.load(std::memory_order_relaxed), leftOver + 6);
    EXPECT_EQ(report.latency.count, 90u);
    EXPECT_GT(report.latency.minMs, 0.0);
    // Percentiles of one set of values can only rise with the rank, so this chain holds on a
    // machine of any speed, where fixed times would not.
    EXPECT_LE(report.latency.minMs, report.latency.p50Ms);
    EXPECT_LE(report.latency.p50Ms, report.latency.p90Ms);
    EXPECT_LE(report.latency.p90Ms, report.latency.p95Ms);
    EXPECT_LE(report.latency.p95Ms, report.latency.p99Ms);
    EXPECT_LE(report.latency.p99Ms, report.latency.p999Ms);
    EXPECT_LE(report.latency.p999Ms, report.latency.maxMs);
    EXPECT_GT(report.framesPerSecond, 0.0);
    EXPECT_GT(report.cpuMicrosecondsPerFrame, 0.0);
    ASSERT_EQ(report.firstOutputs.size(), 1u);
    EXPECT_EQ(report.firstOutputs[0].shape, (QV::Host::TensorShape{1, 1, 1, 4}));
    EXPECT_DOUBLE_EQ(report.firstOutputs[0].scale, 0.5);
    EXPECT_EQ(report.firstOutputs[0].zeroPoint, 128);
}

TEST_F(FrameRunnerTest, DistinctErrorTextsAreCounted) {
    auto agent = agentFor({{"fake_fail", {{"2", "error A"}, {"3", "error B"}}}});
    // 20 frames go round the 4 inputs, so each is used 5 times: first bytes 1 and 4 succeed (10),
    // 2 and 3 fail with a text each.
    FrameRunSettings settings = settingsWith({1, 2, 3, 4}, 20);
    settings.threads = 2;
    const FrameRunReport report = runFrames(*agent, settings, noStop);
    EXPECT_EQ(report.succeeded, 10u);
    EXPECT_EQ(report.failed, 10u);
    const std::map<std::string, uint64_t> expected = {{"error A", 5}, {"error B", 5}};
    EXPECT_EQ(report.errors, expected);
}

TEST_F(FrameRunnerTest, ExternalInputsAreReadInPlace) {
    auto agent = agentFor({{"fake_fail", {{"3", "error B"}}}, {"fake_scores", 2}});
    FrameRunSettings settings = settingsWith({1, 3}, 10);
    // Has the agent read the caller's buffers directly. The failures picked by first byte and the
    // output bytes below show that it sees the right input.
    settings.externalInputs = true;
    settings.threads = 2;
    const FrameRunReport report = runFrames(*agent, settings, noStop);
    EXPECT_EQ(report.succeeded, 5u);
    const std::map<std::string, uint64_t> expected = {{"error B", 5}};
    EXPECT_EQ(report.errors, expected);
    ASSERT_EQ(report.firstOutputs.size(), 1u);
    // Input 3 always fails, so whichever thread is first, the kept output comes from input 1:
    // bytes 1 and 1 + 1.
    EXPECT_EQ(report.firstOutputs[0].bytes, (std::vector<uint8_t>{1, 2}));
}

TEST_F(FrameRunnerTest, FrameBuffersMustMatchTheShapes) {
    auto agent = agentFor(nlohmann::json::object());
    FrameRunSettings settings = settingsWith({1}, 1);
    // Three bytes where the shape asks for two.
    settings.inputs[0][0].push_back(0);
    EXPECT_THROW(runFrames(*agent, settings, noStop), std::invalid_argument);
    // Now the frame has no buffer at all for the one input shape.
    settings.inputs[0].clear();
    EXPECT_THROW(runFrames(*agent, settings, noStop), std::invalid_argument);
}

TEST_F(FrameRunnerTest, ModelParametersReachThePlugin) {
    auto agent = agentFor(nlohmann::json::object());
    FrameRunSettings settings = settingsWith({1}, 3);
    settings.params = {
        {"DEVICE", {{{"DeviceType", "METIS"}, {"DeviceMask", 5}, {"EagerBatchSize", 3}}}}};
    runFrames(*agent, settings, noStop);
    // The state's own mutex guards the parameters, which the plug-in's side writes.
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(state->lastDeviceParams, settings.params.at("DEVICE").at(0));
}

TEST_F(FrameRunnerTest, StopEndsSubmissionAndWaitsForTheFramesInFlight) {
    auto agent = agentFor({{"fake_delay_us", 500}});
    // Far more frames than can be sent before the stop, so that `submitted` stays below
    // `requested`.
    FrameRunSettings settings = settingsWith({1}, 1000000);
    settings.threads = 2;
    settings.inFlightPerThread = 4;
    std::atomic<bool> stop{false};
    // The progress callback doubles as the trigger: its first call raises the stop flag while
    // frames are in flight.
    const FrameRunReport report = runFrames(*agent, settings, stop, [&](uint64_t, uint64_t) {
        stop.store(true, std::memory_order_release);
    });
    EXPECT_TRUE(report.interrupted);
    EXPECT_LT(report.submitted, report.requested);
    EXPECT_GT(report.submitted, 0u);
    // Frames already sent when the stop came are still waited for, so none is missing and none
    // counts as failed.
    EXPECT_EQ(report.succeeded, report.submitted);
    EXPECT_EQ(report.missing, 0u);
}

// The answered frames are called back inside forwardAsync and the unanswered one is the last
// submitted, so the stall clock only ever runs while nothing but that frame is outstanding: a
// slow machine cannot make an answered frame look stalled.
TEST_F(FrameRunnerTest, FramesWithoutCallbackEndTheRunAsAStall) {
    auto agent = agentFor({{"fake_drop_first_byte", 2}, {"fake_inline", true}});
    // The fourth frame has first byte 2, the one the fake drops; the three before it are answered.
    FrameRunSettings settings = settingsWith({1, 1, 1, 2}, 4);
    // Short, since the test has to sit through this time before the run gives up on the dropped
    // frame.
    settings.stallSeconds = 0.3;
    const FrameRunReport report = runFrames(*agent, settings, noStop);
    EXPECT_TRUE(report.stalled);
    EXPECT_EQ(report.submitted, 4u);
    EXPECT_EQ(report.succeeded, 3u);
    EXPECT_EQ(report.missing, 1u);
}

TEST_F(FrameRunnerTest, SubmissionFailureLeavesAfterTheFramesInFlight) {
    auto agent = agentFor(nlohmann::json::object());
    FrameRunSettings settings = settingsWith({1}, 10);
    // A number where the device type is a text. The JSON library's `type_error` must reach the
    // caller with its type intact, not end up as a count in the report.
    settings.params = {{"DEVICE", {{{"DeviceType", 5}}}}};
    EXPECT_THROW(runFrames(*agent, settings, noStop), nlohmann::json::type_error);
}

TEST_F(FrameRunnerTest, FixedRateSpacesTheFrames) {
    auto agent = agentFor(nlohmann::json::object());
    FrameRunSettings settings = settingsWith({1}, 11);
    // The rate holds for the run, not for each thread. Were it per thread, three threads would
    // send 4, 4 and 3 frames and could be done after 3 gaps of 5 ms, well short of the 50 ms
    // checked below.
    settings.rate = 200.0;
    settings.threads = 3;
    const FrameRunReport report = runFrames(*agent, settings, noStop);
    EXPECT_EQ(report.succeeded, 11u);
    // The last frame is due 10 / 200 s after the start.
    EXPECT_GE(report.wallSeconds, 0.05);
}

TEST_F(FrameRunnerTest, WarmUpFramesAreServedButLeftOutOfTheFigures) {
    // Inputs alternate first bytes 1 and 2, and 2 fails. Warm-up frames 0 to 2 use inputs 0, 1,
    // 0; the measured frames start again at input 0, so 5 of the 10 fail.
    auto agent = agentFor({{"fake_fail", {{"2", "error B"}}}, {"fake_scores", 2}});
    FrameRunSettings settings = settingsWith({1, 2}, 10);
    settings.warmupFrames = 3;
    // The plug-in counts over the whole process, so the test takes the difference: 3 warm-up and
    // 10 measured frames make 13.
    const int servedBefore = state->framesServed.load(std::memory_order_relaxed);
    const FrameRunReport report = runFrames(*agent, settings, noStop);
    EXPECT_EQ(state->framesServed.load(std::memory_order_relaxed) - servedBefore, 13);
    EXPECT_EQ(report.requested, 10u);
    EXPECT_EQ(report.submitted, 10u);
    EXPECT_EQ(report.succeeded, 5u);
    EXPECT_EQ(report.failed, 5u);
    EXPECT_EQ(report.warmupSubmitted, 3u);
    EXPECT_EQ(report.warmupFailed, 1u);
    // Latencies come from measured frames that succeeded; the 5 failed ones add none.
    EXPECT_EQ(report.latency.count, 5u);
    // The error texts do include the warm-up: 5 measured failures and the one of warm-up frame 1.
    const std::map<std::string, uint64_t> expected = {{"error B", 6}};
    EXPECT_EQ(report.errors, expected);
}

TEST_F(FrameRunnerTest, MeasuredFramesStartOnceTheWarmUpFramesAreBack) {
    // Without a window every frame goes in at once, and the fake takes 20 ms for each. Had the
    // measured frames gone in behind the warm-up, they would have been outstanding together
    // with it (4 + 3 at once), and the measured rate would count the warm-up's time.
    auto agent = agentFor({{"fake_scores", 1}, {"fake_delay_us", 20000}});
    FrameRunSettings settings = settingsWith({1}, 3);
    settings.warmupFrames = 4;
    // Zero lifts the limit, so only the wait for the warm-up can keep the two groups apart.
    settings.inFlightPerThread = 0;
    const FrameRunReport report = runFrames(*agent, settings, noStop);
    EXPECT_EQ(report.warmupSubmitted, 4u);
    EXPECT_EQ(report.succeeded, 3u);
    EXPECT_LE(state->peakOutstanding.load(std::memory_order_relaxed), leftOver + 4);
}

TEST_F(FrameRunnerTest, WarmUpBySecondsCountsNoFrameOfItsOwn) {
    auto agent = agentFor({{"fake_scores", 2}});
    FrameRunSettings settings = settingsWith({1}, 6);
    // The number of warm-up frames sent in this time depends on the machine, so the checks cover
    // just the 6 measured ones.
    settings.warmupSeconds = 0.05;
    settings.inFlightPerThread = 1;
    const FrameRunReport report = runFrames(*agent, settings, noStop);
    EXPECT_EQ(report.submitted, 6u);
    EXPECT_EQ(report.succeeded, 6u);
    EXPECT_EQ(report.latency.count, 6u);
    EXPECT_EQ(report.missing, 0u);
}

TEST_F(FrameRunnerTest, ADurationAloneEndsTheRun) {
    auto agent = agentFor({{"fake_delay_us", 200}});
    // A count of 0 sets no limit on frames; the duration below has to end the run.
    FrameRunSettings settings = settingsWith({1}, 0);
    settings.durationSeconds = 0.05;
    settings.threads = 2;
    // How many frames fit into the duration is the machine's business (on a loaded one the
    // threads may not even start within it); what holds is that the run lasts the duration,
    // ends by itself and leaves no frame behind.
    const auto begin = std::chrono::steady_clock::now();
    const FrameRunReport report = runFrames(*agent, settings, noStop);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(50));
    EXPECT_EQ(report.requested, 0u);
    EXPECT_EQ(report.succeeded, report.submitted);
    // Running out of time is a normal end; the flag stands for a stop from outside.
    EXPECT_FALSE(report.interrupted);
    EXPECT_EQ(report.missing, 0u);
}

TEST_F(FrameRunnerTest, ACountOrADurationIsNeeded) {
    auto agent = agentFor(nlohmann::json::object());
    // Neither a count nor a duration: the run would have no end.
    FrameRunSettings settings = settingsWith({1}, 0);
    EXPECT_THROW(runFrames(*agent, settings, noStop), std::invalid_argument);
    // A valid count removes the first reason to refuse, so the second throw can only come from
    // giving the warm-up both as frames and as seconds.
    settings.frames = 1;
    settings.warmupFrames = 1;
    settings.warmupSeconds = 1.0;
    EXPECT_THROW(runFrames(*agent, settings, noStop), std::invalid_argument);
}

TEST_F(FrameRunnerTest, OutputsAreComparedWithTheExpectedOnes) {
    // The fake's output byte k is the first input byte + k; the second expectation is wrong.
    auto agent = agentFor({{"fake_scores", 3}});
    FrameRunSettings settings = settingsWith({1, 7}, 10);
    settings.warmupFrames = 2;
    // One entry per input, each with one byte list per output. Input 7 really gives 7, 8, 9, so
    // its 5 frames are checked but not verified, while they still count as succeeded.
    settings.expectedOutputs = {{{1, 2, 3}}, {{7, 8, 0}}};
    const FrameRunReport report = runFrames(*agent, settings, noStop);
    EXPECT_EQ(report.succeeded, 10u);
    // 10, not 12: the 2 warm-up frames are left out.
    EXPECT_EQ(report.outputsChecked, 10u);
    EXPECT_EQ(report.outputsVerified, 5u);
    // One expectation for two inputs is refused instead of leaving the second input unchecked.
    settings.expectedOutputs = {{{1, 2, 3}}};
    EXPECT_THROW(runFrames(*agent, settings, noStop), std::invalid_argument);
}

struct LatencyCase {
    const char* title;
    std::vector<double> values;
    QV::Host::LatencySummary expected;  // count, min, mean, p50, p90, p95, p99, p99.9, max, stddev
};

class LatencySummaryTest : public ::testing::TestWithParam<LatencyCase> {};

TEST_P(LatencySummaryTest, NearestRankPercentilesMeanAndDeviation) {
    const auto summary = QV::Host::summariseLatencies(GetParam().values);
    const auto& expected = GetParam().expected;
    EXPECT_EQ(summary.count, expected.count);
    EXPECT_DOUBLE_EQ(summary.minMs, expected.minMs);
    EXPECT_DOUBLE_EQ(summary.meanMs, expected.meanMs);
    EXPECT_DOUBLE_EQ(summary.p50Ms, expected.p50Ms);
    EXPECT_DOUBLE_EQ(summary.p90Ms, expected.p90Ms);
    EXPECT_DOUBLE_EQ(summary.p95Ms, expected.p95Ms);
    EXPECT_DOUBLE_EQ(summary.p99Ms, expected.p99Ms);
    EXPECT_DOUBLE_EQ(summary.p999Ms, expected.p999Ms);
    EXPECT_DOUBLE_EQ(summary.maxMs, expected.maxMs);
    // The deviation goes through a square root, so it gets an absolute tolerance instead of a few
    // units in the last place.
    EXPECT_NEAR(summary.stddevMs, expected.stddevMs, 1e-12);
}

// Descending on purpose: a summary that forgot to sort would swap the minimum and maximum.
std::vector<double> oneToThousand() {
    std::vector<double> values;
    for (int value = 1000; value >= 1; --value) {
        values.push_back(value);
    }
    return values;
}

// Nearest rank takes an existing value and never interpolates. Of 1, 2, 3, 4 the median has rank
// ceil(0.5 * 4) = 2, so it is 2 and not 2.5, and p90 has rank ceil(3.6) = 4. For 1 to 1000 the
// deviation is sqrt((1000 * 1000 - 1) / 12). No values at all give a summary of zeros.
INSTANTIATE_TEST_SUITE_P(
    Cases, LatencySummaryTest,
    ::testing::Values(
        LatencyCase{"None", {}, {}},
        LatencyCase{"One", {2.5}, {1, 2.5, 2.5, 2.5, 2.5, 2.5, 2.5, 2.5, 2.5, 0.0}},
        // Unsorted input; population deviation of 1, 2, 3, 4 is sqrt(1.25).
        LatencyCase{"Four", {4, 1, 3, 2}, {4, 1, 2.5, 2, 4, 4, 4, 4, 4, 1.118033988749895}},
        // 1 to 1000: rank ceil(p * 1000).
        LatencyCase{"Thousand",
                    oneToThousand(),
                    {1000, 1, 500.5, 500, 900, 950, 990, 999, 1000, 288.67499025720952}}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.title); });

// Each value has its top bit flipped (255 becomes 0x7f, 3 becomes 0x83). After the 3 channels of a
// pixel come the padding bytes, 127 first and then 0, so 6 bytes with 2 channels of padding become
// 10. With no padding only the flip remains.
TEST(SimulatorOutputsTest, ChannelPaddingShiftsValuesAndMarksThePixel) {
    EXPECT_EQ(QV::Host::padChannels({0, 1, 255, 128, 0x7f, 3}, {1, 1, 2, 3}, 2),
              (std::vector<uint8_t>{0x80, 0x81, 0x7f, 127, 0, 0x00, 0xff, 0x83, 127, 0}));
    EXPECT_EQ(QV::Host::padChannels({5, 6}, {1, 1, 2, 1}, 0), (std::vector<uint8_t>{0x85, 0x86}));
}

TEST(SimulatorOutputsTest, ChecksumIsTheSimulatorsRule) {
    // Nine bytes, so the length is not a multiple of eight; the empty list beside it covers a
    // tensor without data.
    const std::vector<uint8_t> first = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::vector<uint8_t> second = {};
    // The host has its own implementation, taking pointers to the tensors; it must give the same
    // sum as the simulator's side.
    EXPECT_EQ(QV::Host::simulatorChecksum({&first, &second}),
              QVTest::simulatorChecksum({first, second}));
    EXPECT_NE(QV::Host::simulatorChecksum({&first}), QV::Host::simulatorChecksum({&second}));
}

QV::Host::ModelFiles files(const std::string& modelPath) {
    return QV::Host::readModelFiles(modelPath);
}

/// A simulator model of one 1x1x2x4 input (one channel of padding) and the given outputs, with
/// its manifest, in HOME.
std::string writeSimModel(const nlohmann::json& outputs, const nlohmann::json& outputPadding) {
    const std::filesystem::path folder = std::filesystem::path(std::getenv("HOME")) / "sim";
    // The last of the eight numbers is the channel padding: the device sees 4 channels, the host
    // supplies 3. The manifest sits beside the model, and each call overwrites both.
    QVTest::writeJsonFile(folder / "manifest.json",
                          {{"n_padded_ch_inputs", {{0, 0, 0, 0, 0, 0, 0, 1}}},
                           {"n_padded_ch_outputs", outputPadding}});
    return QVTest::writeJsonFile(
        folder / "model.axsim",
        QVTest::simModel({{{"shape", {1, 1, 2, 4}}}}, outputs, {{"device_time_us", 500}}));
}

TEST(SimulatorOutputsTest, EveryOperationAsThePlugInHandsItBack) {
    const std::string model = writeSimModel(
        {{{"shape", {1, 1, 1, 4}}, {"compute", {{"op", "copy"}, {"offset", 2}}}},
         {{"shape", {1, 1, 1, 9}}},
         {{"shape", {1, 1, 1, 3}}, {"compute", {{"op", "fill"}, {"value", -2}}}},
         {{"shape", {1, 1, 2, 2}}, {"compute", {{"op", "ramp"}, {"start", 250}, {"step", 3}}}}},
        {{0, 0, 0, 0, 0, 0, 0, 1},
         {0, 0, 0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0, 0, 1}});
    // Two pixels of 3 channels: 6 host bytes that become 8 on the device.
    const std::vector<uint8_t> host = {10, 20, 30, 40, 50, 60};
    const auto outputs = QV::Host::expectedSimulatorOutputs(files(model), {host});
    // Stops here when there is no result, since the lines below dereference it.
    ASSERT_TRUE(outputs);
    ASSERT_EQ(outputs->size(), 4u);
    // Device input: 10^0x80, 20^0x80, 30^0x80, 127, 40^0x80, ...; the copy starts at byte 2 and
    // loses its last channel; every value comes back shifted by 0x80 again.
    EXPECT_EQ((*outputs)[0], (std::vector<uint8_t>{30, 127 ^ 0x80, 40}));
    const std::vector<uint8_t> device = {10 ^ 0x80, 20 ^ 0x80, 30 ^ 0x80, 127,
                                         40 ^ 0x80, 50 ^ 0x80, 60 ^ 0x80, 127};
    // The sum runs over the device's bytes, padding and flipped top bits included, not over the
    // six host bytes.
    const uint64_t sum = QVTest::simulatorChecksum({device});
    std::vector<uint8_t> checksum;
    // The output has 9 bytes but the sum only 8: they are written from the lowest up and then
    // start over, so byte 8 equals byte 0.
    for (size_t j = 0; j < 9; ++j) {
        checksum.push_back(static_cast<uint8_t>((sum >> (8 * (j % 8))) ^ 0x80));
    }
    EXPECT_EQ((*outputs)[1], checksum);
    // -2 as a byte is 0xfe, and flipping the top bit gives 0x7e.
    EXPECT_EQ((*outputs)[2], (std::vector<uint8_t>{0x7e, 0x7e, 0x7e}));
    // The ramp runs 250, 253, 256, 259 and wraps to 250, 253, 0, 3. The last channel of each
    // 2-channel pixel is padding, which leaves 250 and 0.
    EXPECT_EQ((*outputs)[3], (std::vector<uint8_t>{250 ^ 0x80, 0 ^ 0x80}));
    EXPECT_EQ(QV::Host::simulatorDeviceTimeUs(files(model)), 500.0);
}

TEST(SimulatorOutputsTest, WhatTheHostCannotTellIsNothing) {
    const nlohmann::json copy = {{{"shape", {1, 1, 1, 4}}, {"compute", {{"op", "copy"}}}}};
    // Six bytes, the right size for the model, so the first three cases come back empty for their
    // own reason and not for the input.
    const std::vector<uint8_t> host(6, 1);
    // Spatial padding of an output, an unknown operation, a 16-bit output, the wrong input size.
    EXPECT_FALSE(QV::Host::expectedSimulatorOutputs(
        files(writeSimModel(copy, {{0, 0, 1, 0, 0, 0, 0, 0}})), {host}));
    EXPECT_FALSE(QV::Host::expectedSimulatorOutputs(
        files(writeSimModel({{{"shape", {1, 1, 1, 4}}, {"compute", {{"op", "sum"}}}}}, {})),
        {host}));
    EXPECT_FALSE(QV::Host::expectedSimulatorOutputs(
        files(writeSimModel({{{"shape", {1, 1, 1, 4}}, {"bits", 16}}}, {})), {host}));
    EXPECT_FALSE(QV::Host::expectedSimulatorOutputs(files(writeSimModel(copy, {})), {{1, 2}}));
    const std::string other = std::string(std::getenv("HOME")) + "/other.model";
    // Not JSON, so neither outputs nor a device time can be read from it; both calls must return
    // nothing instead of throwing.
    std::ofstream(other) << "compiled bytes";
    EXPECT_FALSE(QV::Host::expectedSimulatorOutputs(files(other), {host}));
    EXPECT_FALSE(QV::Host::simulatorDeviceTimeUs(files(other)));
}

TEST(ErrorTextTest, FrameIdentitiesAreWrittenAsStars) {
    // Reports count errors by their text, so numbers that differ per frame would give each failure
    // an entry of its own. Negative numbers are replaced too, and the rest of the text, line break
    // included, stays as it is.
    EXPECT_EQ(QV::Host::withoutFrameIdentity(
                  "Axelera runtime error: Failed to run model instance on task = [job=3, "
                  "frame=-5, task_id=12]. Last error message from device:\nhot"),
              "Axelera runtime error: Failed to run model instance on task = [job=*, frame=*, "
              "task_id=*]. Last error message from device:\nhot");
    // Outside the bracketed list the same words are left alone.
    EXPECT_EQ(QV::Host::withoutFrameIdentity("frame=5 failed"), "frame=5 failed");
}

TEST(TopScoresTest, DequantisedBestFirstTiesByIndex) {
    OutputSample output;
    output.scale = 0.5;
    output.zeroPoint = 128;
    // A value is (byte - 128) * 0.5: 255 gives 63.5 and 200 gives 36. The two bytes of 200 tie, so
    // index 1 comes before index 2.
    output.bytes = {10, 200, 200, 0, 255};
    const auto scores = topScores(output, 3);
    ASSERT_EQ(scores.size(), 3u);
    EXPECT_EQ(scores[0].index, 4u);
    EXPECT_DOUBLE_EQ(scores[0].value, 63.5);
    EXPECT_EQ(scores[1].index, 1u);
    EXPECT_DOUBLE_EQ(scores[1].value, 36.0);
    EXPECT_EQ(scores[2].index, 2u);
    // Asking for more scores than there are bytes returns the 5 there are.
    EXPECT_EQ(topScores(output, 10).size(), 5u);
}

}  // namespace
