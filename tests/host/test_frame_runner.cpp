// Frame submission and measurement through an agent of the fake plug-in: windows, errors,
// parameters, stop, stalls and submission failures.

#include "fake_plugin_state.h"
#include "qv_frame_runner.h"
#include "qv_plugin_loader.h"
#include "qv_runtime_agent_if.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using QV::Host::FrameRunReport;
using QV::Host::FrameRunSettings;
using QV::Host::OutputSample;
using QV::Host::PluginLibrary;
using QV::Host::runFrames;
using QV::Host::topScores;

class FrameRunnerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        void* handle = ::dlopen(FAKE_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(handle, nullptr);
        state = reinterpret_cast<FakePluginState* (*)()>(::dlsym(handle, "fakePluginState"))();
        ::dlclose(handle);
        state->peakOutstanding.store(0, std::memory_order_relaxed);
    }

    /// An agent of the fake plug-in for a model with these fake members, configured.
    QV::Host::AgentPtr agentFor(const nlohmann::json& model) {
        const std::string path = std::string(std::getenv("HOME")) + "/model.axsim";
        std::ofstream(path) << model.dump();
        QV::Host::AgentPtr agent = plugin.createAgent(path);
        const nlohmann::json none = nlohmann::json::object();
        agent->Configure(QV::ModelParamsReadAccess{&none});
        return agent;
    }

    /// Settings with frame inputs of shape 1x1x2x1 whose first bytes are `firstBytes`.
    static FrameRunSettings settingsWith(std::vector<uint8_t> firstBytes, uint64_t frames) {
        FrameRunSettings settings;
        settings.frames = frames;
        settings.inputShapes = {{1, 1, 2, 1}};
        for (const uint8_t first : firstBytes) {
            settings.inputs.push_back({{first, 0}});
        }
        settings.params = {{"DEVICE", {{{"DeviceType", "METIS"}}}}};
        return settings;
    }

    PluginLibrary plugin{FAKE_PLUGIN_PATH};
    FakePluginState* state = nullptr;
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
    EXPECT_LE(state->peakOutstanding.load(std::memory_order_relaxed), 6);
    EXPECT_GT(report.latencyP50Ms, 0.0);
    EXPECT_LE(report.latencyP50Ms, report.latencyP90Ms);
    EXPECT_LE(report.latencyP90Ms, report.latencyP99Ms);
    EXPECT_LE(report.latencyP99Ms, report.latencyMaxMs);
    EXPECT_GT(report.framesPerSecond, 0.0);
    EXPECT_GT(report.cpuMicrosecondsPerFrame, 0.0);
    ASSERT_EQ(report.firstOutputs.size(), 1u);
    EXPECT_EQ(report.firstOutputs[0].shape, (QV::Host::TensorShape{1, 1, 1, 4}));
    EXPECT_DOUBLE_EQ(report.firstOutputs[0].scale, 0.5);
    EXPECT_EQ(report.firstOutputs[0].zeroPoint, 128);
}

TEST_F(FrameRunnerTest, DistinctErrorTextsAreCounted) {
    auto agent = agentFor({{"fake_fail", {{"2", "error A"}, {"3", "error B"}}}});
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
    settings.externalInputs = true;
    settings.threads = 2;
    const FrameRunReport report = runFrames(*agent, settings, noStop);
    EXPECT_EQ(report.succeeded, 5u);
    const std::map<std::string, uint64_t> expected = {{"error B", 5}};
    EXPECT_EQ(report.errors, expected);
    ASSERT_EQ(report.firstOutputs.size(), 1u);
    EXPECT_EQ(report.firstOutputs[0].bytes, (std::vector<uint8_t>{1, 2}));
}

TEST_F(FrameRunnerTest, FrameBuffersMustMatchTheShapes) {
    auto agent = agentFor(nlohmann::json::object());
    FrameRunSettings settings = settingsWith({1}, 1);
    settings.inputs[0][0].push_back(0);
    EXPECT_THROW(runFrames(*agent, settings, noStop), std::invalid_argument);
    settings.inputs[0].clear();
    EXPECT_THROW(runFrames(*agent, settings, noStop), std::invalid_argument);
}

TEST_F(FrameRunnerTest, ModelParametersReachThePlugin) {
    auto agent = agentFor(nlohmann::json::object());
    FrameRunSettings settings = settingsWith({1}, 3);
    settings.params = {
        {"DEVICE", {{{"DeviceType", "METIS"}, {"DeviceMask", 5}, {"EagerBatchSize", 3}}}}};
    runFrames(*agent, settings, noStop);
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(state->lastDeviceParams, settings.params.at("DEVICE").at(0));
}

TEST_F(FrameRunnerTest, StopEndsSubmissionAndWaitsForTheFramesInFlight) {
    auto agent = agentFor({{"fake_delay_us", 500}});
    FrameRunSettings settings = settingsWith({1}, 1000000);
    settings.threads = 2;
    settings.inFlightPerThread = 4;
    std::atomic<bool> stop{false};
    const FrameRunReport report = runFrames(*agent, settings, stop, [&](uint64_t, uint64_t) {
        stop.store(true, std::memory_order_release);
    });
    EXPECT_TRUE(report.interrupted);
    EXPECT_LT(report.submitted, report.requested);
    EXPECT_GT(report.submitted, 0u);
    EXPECT_EQ(report.succeeded, report.submitted);
    EXPECT_EQ(report.missing, 0u);
}

// The answered frames are called back inside forwardAsync and the unanswered one is the last
// submitted, so the stall clock only ever runs while nothing but that frame is outstanding: a
// slow machine cannot make an answered frame look stalled.
TEST_F(FrameRunnerTest, FramesWithoutCallbackEndTheRunAsAStall) {
    auto agent = agentFor({{"fake_drop_first_byte", 2}, {"fake_inline", true}});
    FrameRunSettings settings = settingsWith({1, 1, 1, 2}, 4);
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
    settings.params = {{"DEVICE", {{{"DeviceType", 5}}}}};
    EXPECT_THROW(runFrames(*agent, settings, noStop), nlohmann::json::type_error);
}

TEST_F(FrameRunnerTest, FixedRateSpacesTheFrames) {
    auto agent = agentFor(nlohmann::json::object());
    FrameRunSettings settings = settingsWith({1}, 11);
    settings.rate = 200.0;
    settings.threads = 3;
    const FrameRunReport report = runFrames(*agent, settings, noStop);
    EXPECT_EQ(report.succeeded, 11u);
    // The last frame is due 10 / 200 s after the start.
    EXPECT_GE(report.wallSeconds, 0.05);
}

TEST(ErrorTextTest, FrameIdentitiesAreWrittenAsStars) {
    EXPECT_EQ(QV::Host::withoutFrameIdentity(
                  "Axelera runtime error: Failed to run model instance on task = [job=3, "
                  "frame=-5, task_id=12]. Last error message from device:\nhot"),
              "Axelera runtime error: Failed to run model instance on task = [job=*, frame=*, "
              "task_id=*]. Last error message from device:\nhot");
    EXPECT_EQ(QV::Host::withoutFrameIdentity("frame=5 failed"), "frame=5 failed");
}

TEST(TopScoresTest, DequantisedBestFirstTiesByIndex) {
    OutputSample output;
    output.scale = 0.5;
    output.zeroPoint = 128;
    output.bytes = {10, 200, 200, 0, 255};
    const auto scores = topScores(output, 3);
    ASSERT_EQ(scores.size(), 3u);
    EXPECT_EQ(scores[0].index, 4u);
    EXPECT_DOUBLE_EQ(scores[0].value, 63.5);
    EXPECT_EQ(scores[1].index, 1u);
    EXPECT_DOUBLE_EQ(scores[1].value, 36.0);
    EXPECT_EQ(scores[2].index, 2u);
    EXPECT_EQ(topScores(output, 10).size(), 5u);
}

}  // namespace
