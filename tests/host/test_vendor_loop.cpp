// The direct loop on the vendor library, run on the simulator: cores, faults, failures to start.

#include "qv_vendor_loop.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using QV::Host::runVendorLoop;
using QV::Host::runVendorPartition;
using QV::Host::VendorLoopModel;

const std::string kModel = std::string(QV_MODELS_DIR) + "/resnet50-sim/model.axsim";
const std::string kDetector = std::string(QV_MODELS_DIR) + "/yolo-sim/model.axsim";

class VendorLoopTest : public ::testing::Test {
  protected:
    /// Makes the simulator read `configuration` for every context from now on.
    void configure(const std::string& configuration) {
        const std::string path = std::string(std::getenv("HOME")) + "/axsim.json";
        std::ofstream(path) << configuration;
        ::setenv("AXSIM_CONFIG", path.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("AXSIM_CONFIG"); }
};

TEST_F(VendorLoopTest, OneThreadPerCoreOfEveryCard) {
    configure(R"({"cards": [{"name": "a"}, {"name": "b"}], "device_time_scale": 0})");
    const auto report = runVendorLoop(AXSIM_LIBRARY_PATH, kModel, 40);
    EXPECT_EQ(report.cards, 2u);
    EXPECT_EQ(report.threads, 8u);
    EXPECT_EQ(report.frames, 40u);
    EXPECT_EQ(report.failed, 0u);
    EXPECT_GT(report.framesPerSecond, 0.0);
}

TEST_F(VendorLoopTest, SeveralThreadsPerCoreShareItsInstance) {
    // Each instance counts its own runs: 3 threads on each of 4 cores, 60 runs, so every core
    // makes 15 runs and fails its 5th, 10th and 15th, whichever thread asks.
    configure(R"({"cards": [{"name": "a", "faults": {"run": [{"every": 5, "error": "hot"}]}}],
                  "device_time_scale": 0})");
    const auto report = runVendorLoop(AXSIM_LIBRARY_PATH, kModel, 60, 4, 3);
    EXPECT_EQ(report.cores, 4u);
    EXPECT_EQ(report.threads, 12u);
    EXPECT_EQ(report.frames, 60u);
    EXPECT_EQ(report.failed, 12u);
}

TEST_F(VendorLoopTest, FailedRunsAreCountedWithTheirText) {
    configure(R"({"cards": [{"name": "a", "faults": {"run": [{"every": 5, "error": "hot"}]}}],
                  "device_time_scale": 0})");
    // Four instances of ten runs each: the 5th and 10th of each fail.
    const auto report = runVendorLoop(AXSIM_LIBRARY_PATH, kModel, 40);
    EXPECT_EQ(report.threads, 4u);
    EXPECT_EQ(report.failed, 8u);
    const std::map<std::string, uint64_t> expected = {{"hot", 8}};
    EXPECT_EQ(report.errors, expected);
}

TEST_F(VendorLoopTest, WhatCannotStartIsAnError) {
    const std::string missing = "/nonexistent/libaxruntime.so";
    try {
        runVendorLoop(missing, kModel, 4);
        ADD_FAILURE() << "ran";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "cannot load vendor library " + missing + ": " + missing +
                      ": cannot open shared object file: No such file or directory");
    }

    configure(R"({"cards": []})");
    try {
        runVendorLoop(AXSIM_LIBRARY_PATH, kModel, 4);
        ADD_FAILURE() << "ran";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  std::string("vendor library ") + AXSIM_LIBRARY_PATH + " lists no card");
    }

    configure(R"({"device_time_scale": 0})");
    const std::string badModel = std::string(std::getenv("HOME")) + "/missing.axsim";
    try {
        runVendorLoop(AXSIM_LIBRARY_PATH, badModel, 4);
        ADD_FAILURE() << "ran";
    } catch (const std::runtime_error& error) {
        const std::string expected = "vendor library cannot load " + badModel + ": ";
        EXPECT_EQ(std::string(error.what()).substr(0, expected.size()), expected);
    }
}

// Each model runs on its own cores: the detector's three cores on the faulty card fail every
// second run each (its 30 runs, 10 per core), the classifier's two on the healthy card none.
TEST_F(VendorLoopTest, APartitionRunsEachModelOnItsOwnCores) {
    configure(R"({"cards": [{"name": "a"},
                            {"name": "b", "faults": {"run": [{"every": 2, "error": "card b"}]}}],
                  "device_time_scale": 0})");
    const auto report = runVendorPartition(
        AXSIM_LIBRARY_PATH,
        {VendorLoopModel{kModel, {0, 1}, 10}, VendorLoopModel{kDetector, {4, 6, 7}, 30}});
    ASSERT_EQ(report.models.size(), 2u);
    EXPECT_EQ(report.models[0].cores, 2u);
    EXPECT_EQ(report.models[0].threads, 2u);
    EXPECT_EQ(report.models[0].frames, 10u);
    EXPECT_EQ(report.models[0].failed, 0u);
    EXPECT_EQ(report.models[1].cores, 3u);
    EXPECT_EQ(report.models[1].frames, 30u);
    EXPECT_EQ(report.models[1].failed, 15u);
    EXPECT_EQ(report.models[1].errors, (std::map<std::string, uint64_t>{{"card b", 15}}));
    EXPECT_EQ(report.total.cards, 2u);
    EXPECT_EQ(report.total.cores, 5u);
    EXPECT_EQ(report.total.frames, 40u);
    EXPECT_EQ(report.total.failed, 15u);
    EXPECT_GT(report.total.framesPerSecond, 0.0);
    // A model's rate is its part of the whole: its runs over the whole loop's time.
    EXPECT_DOUBLE_EQ(report.models[0].framesPerSecond * 4, report.total.framesPerSecond);
}

TEST_F(VendorLoopTest, APartitionNeedsCoresOfListedCardsEachGivenOnce) {
    configure(R"({"cards": [{"name": "a"}, {"name": "b"}], "device_time_scale": 0})");
    struct Refused {
        std::vector<VendorLoopModel> models;
        std::string message;
    };
    const Refused cases[] = {
        {{{kModel, {0, 8}, 4}}, "core 8 is on none of the 2 listed cards"},
        {{{kModel, {0, 1}, 4}, {kDetector, {1}, 4}}, "core 1 is given to two models"},
        {{{kModel, {0}, 4}, {kDetector, {}, 4}}, "model " + kDetector + " is given no core"},
    };
    for (const Refused& refused : cases) {
        try {
            runVendorPartition(AXSIM_LIBRARY_PATH, refused.models);
            ADD_FAILURE() << "ran: " << refused.message;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), refused.message);
        }
    }
}

}  // namespace
