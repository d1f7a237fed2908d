// The direct loop on the vendor library, run on the simulator: cores, faults, failures to start,
// and its binding beside a plug-in's in one process.

#include "qv_vendor_loop.h"

#include "axelera_runtime_library.h"
#include "qv_plugin_loader.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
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

// A failure to start is the loop's line, then the report of the back end's binding or model load
// that failed, in full.
TEST_F(VendorLoopTest, WhatCannotStartIsAnError) {
    const auto expectReport = [](const std::runtime_error& error, const std::string& line,
                                 const std::string& report) {
        const std::string text = error.what();
        EXPECT_EQ(text.substr(0, text.find('\n')), line);
        EXPECT_NE(text.find("\n[ERROR]"), std::string::npos) << text;
        EXPECT_NE(text.find(report), std::string::npos) << text;
    };
    const std::string missing = "/nonexistent/libaxruntime.so";
    try {
        runVendorLoop(missing, kModel, 4);
        ADD_FAILURE() << "ran";
    } catch (const std::runtime_error& error) {
        expectReport(error, "cannot load vendor library " + missing,
                     "Axelera runtime error: Failed to load library: " + missing +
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
        expectReport(error, "vendor library cannot load " + badModel + " on card 0", badModel);
    }
}

// The loop binds this program's copy of the back end's binding and the plug-in its own, each
// here to a file of its own (the loop to a copy of the simulator), so that either side reaching
// the other's binding would show: the program exports none of the binding's names.
TEST_F(VendorLoopTest, ThePluginAndTheLoopEachKeepTheirOwnBinding) {
    EXPECT_EQ(::dlsym(RTLD_DEFAULT, "AX_lib"), nullptr);
    EXPECT_EQ(::dlsym(RTLD_DEFAULT, "__qv_trace_Axelera_Runtime"), nullptr);
    configure(R"({"cards": [{"name": "a"}], "device_time_scale": 0})");
    const std::string copy = std::string(std::getenv("HOME")) + "/libaxruntime-copy.so";
    std::filesystem::copy_file(AXSIM_LIBRARY_PATH, copy);

    const QV::Host::PluginLibrary plugin(SIM_PLUGIN_PATH);
    void* const module = ::dlopen(SIM_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(module, nullptr) << ::dlerror();
    const auto* pluginBinding = static_cast<const LibLoader*>(::dlsym(module, "AX_lib"));
    ASSERT_NE(pluginBinding, nullptr);
    ASSERT_NE(pluginBinding, &AX_lib);

    EXPECT_EQ(runVendorLoop(copy, kModel, 8).failed, 0u);
    void* const loopLibrary = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(loopLibrary, nullptr) << ::dlerror();
    EXPECT_EQ(AX_lib.handle, loopLibrary);
    EXPECT_EQ(pluginBinding->handle, nullptr) << "the loop bound the plug-in's binding";

    // The plug-in's discovery binds its own.
    ASSERT_EQ(plugin.deviceTypeCount(), 1);
    void* const pluginLibrary = ::dlopen(AXSIM_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(pluginLibrary, nullptr) << ::dlerror();
    ASSERT_NE(pluginLibrary, loopLibrary);
    EXPECT_EQ(pluginBinding->handle, pluginLibrary);
    EXPECT_EQ(pluginBinding->axr_run_model_instance,
              ::dlsym(pluginLibrary, "axr_run_model_instance"));
    EXPECT_EQ(AX_lib.handle, loopLibrary) << "the plug-in bound the loop's binding";
    EXPECT_EQ(AX_lib.axr_run_model_instance, ::dlsym(loopLibrary, "axr_run_model_instance"));

    // And the loop runs beside the plug-in's runtime, on its own file.
    EXPECT_EQ(runVendorLoop(copy, kModel, 8).failed, 0u);
    EXPECT_EQ(pluginBinding->handle, pluginLibrary);
    ::dlclose(pluginLibrary);
    ::dlclose(loopLibrary);
    ::dlclose(module);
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
