// The ways out of a process that uses the plug-in: exit from a completion callback (on each kind
// of plug-in thread, the other units busy), exit with frames on the devices and no cleanup, fork
// with a child that only exits, a child that tries the plug-in, a fork before the plug-in's first
// use, and frames whose model cannot be read within an address-space limit. Each runs in a child
// host (qv_lifecycle_host) on two simulated cards; the test judges how it ended.

#include "child_host.h"
#include "sim_model_files.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

namespace reliability {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr int kExitFromCallback = 42;
const std::string kInheritedRefusal =
    " called in a process forked from one whose Quorvex plug-in had started its runtime: the "
    "runtime's threads stayed in the parent process, so this process cannot use it; fork before "
    "the plug-in's first use, or use the plug-in from the parent";

struct LifecycleCase {
    const char* scenario;
    int exitStatus;
    /// Checks what the child wrote on standard output (the report is its last line).
    std::function<void(const ChildRun&)> checkOutput;
};

void PrintTo(const LifecycleCase& testCase, std::ostream* out) {
    *out << testCase.scenario;
}

// The callback that ended the process ran on the plug-in thread the scenario aimed at.
std::function<void(const ChildRun&)> exitedOn(const std::string& threadName) {
    return [threadName](const ChildRun& run) {
        EXPECT_EQ(run.output, "exiting on " + threadName + "\n");
    };
}

// Frames before and after the fork came back in the parent, and the child exited with 0.
void parentServedAndChildExited(const ChildRun& run) {
    if (run.report.value("skipped", false)) {
        GTEST_SKIP() << "fork while the plug-in's threads run is left to the optimised builds: "
                        "a sanitizer's runtime does not hold its locks across fork";
    }
    EXPECT_EQ(run.report.value("child", -9), 0) << run.report.dump();
    EXPECT_TRUE(run.report.value("after", false)) << run.report.dump();
}

void childWasRefused(const ChildRun& run) {
    parentServedAndChildExited(run);
    if (run.report.value("skipped", false)) {
        return;
    }
    EXPECT_TRUE(run.report.value("before", false)) << run.report.dump();
    const json& refusals = run.report["refusals"];
    for (const char* entryPoint : {"createRuntimeAgent", "getNumberOfSupportedDeviceTypes",
                                   "getDeviceStatus", "deviceCtrl", "forwardAsync"}) {
        EXPECT_EQ(refusals.value(entryPoint, ""),
                  std::string("logic_error: ") + entryPoint + kInheritedRefusal)
            << entryPoint;
    }
    // Releasing the parent's runtime in the child waits for nothing and raises nothing.
    EXPECT_EQ(refusals.value("cleanupPlugin", ""), "returned");
}

// Under an address-space limit, the model file the simulator cannot read fails its frame with
// `std::bad_alloc` through the callback; the large manifest the plug-in reads itself fails the
// same way or fits; after the limit, frames run.
void memoryRanOut(const ChildRun& run) {
    if (run.report.value("skipped", false)) {
        GTEST_SKIP() << "no address-space limit in a sanitizer build";
    }
    const json& errors = run.report["errors"];
    ASSERT_EQ(errors.size(), 2u) << run.report.dump();
    EXPECT_NE(errors[0].get<std::string>().find("the library said: std::bad_alloc\n"),
              std::string::npos)
        << errors[0];
    const std::string manifestError = errors[1].get<std::string>();
    EXPECT_TRUE(manifestError.empty() || manifestError.find("std::bad_alloc") != std::string::npos)
        << manifestError;
    EXPECT_TRUE(run.report.value("after", false)) << run.report.dump();
}

class ProcessLifecycle : public ::testing::TestWithParam<LifecycleCase> {
  protected:
    void SetUp() override {
        std::string name = GetParam().scenario;
        for (char& c : name) {
            c = c == ':' ? '-' : c;
        }
        home = fs::path(std::getenv("HOME")) / name;
        fs::create_directories(home);
        // Two cards, device time as the model says: frames are on the devices when the process
        // leaves.
        writeSimConfig(home / "axsim.json", {nullptr, nullptr}, 1.0);
        ::setenv("AXSIM_CONFIG", (home / "axsim.json").c_str(), 1);
    }

    fs::path home;
};

TEST_P(ProcessLifecycle, EndsAsTheHostAsks) {
    const LifecycleCase& testCase = GetParam();
    const ChildRun run =
        runChildHost(QV_LIFECYCLE_HOST_PATH, {testCase.scenario, QV_SIM_PLUGIN_PATH}, home,
                     {ChildSetup::Plain, {}, std::chrono::seconds(120)});
    ASSERT_FALSE(run.hung) << "the child hung\n" << run.errorOutput;
    ASSERT_EQ(run.signal, 0) << "the child died of signal " << run.signal << "\n"
                             << run.errorOutput;
    EXPECT_EQ(run.exitStatus, testCase.exitStatus) << run.errorOutput;
    EXPECT_FALSE(hasSanitizerReport(run.errorOutput)) << run.errorOutput;
    testCase.checkOutput(run);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, ProcessLifecycle,
    ::testing::Values(
        LifecycleCase{"exit-in-callback:pipeline", kExitFromCallback, exitedOn("QVCorePipeline")},
        LifecycleCase{"exit-in-callback:scheduling", kExitFromCallback,
                      exitedOn("QVDeviceHandler")},
        LifecycleCase{"exit-in-callback:unserved", kExitFromCallback, exitedOn("QVUnservedFrame")},
        LifecycleCase{"exit-with-frames-in-flight", 0,
                      [](const ChildRun& run) { EXPECT_EQ(run.output, ""); }},
        LifecycleCase{"fork-child-exits", 0, parentServedAndChildExited},
        LifecycleCase{"fork-child-uses-plugin", 0, childWasRefused},
        LifecycleCase{"fork-before-runtime", 0, parentServedAndChildExited},
        LifecycleCase{"memory-limit", 0, memoryRanOut}),
    [](const ::testing::TestParamInfo<LifecycleCase>& param) {
        std::string name;
        for (const char* c = param.param.scenario; *c != '\0'; ++c) {
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        }
        return name;
    });

}  // namespace
}  // namespace reliability
