// qvrun run --trace and bench --trace through the simulator plug-in: one run's timeline in its
// own file at the level asked for, the user's trace configuration and trace folder untouched,
// and --json output one document whatever that configuration says.

#include "chrome_trace_checks.h"
#include "qvrun_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using QV::HostTest::fileText;
using QV::HostTest::runQvrun;
namespace fs = std::filesystem;

const std::string kClassifier = std::string(QV_MODELS_DIR) + "/resnet50-sim/model.axsim";

class QvrunTraceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path config = home() / "axsim.json";
        std::ofstream(config) << R"({"device_time_scale": 0.05})";
        environment = "AXSIM_CONFIG='" + config.string() + "'";
        fs::remove_all(traceFolder());
    }

    static fs::path home() { return std::getenv("HOME"); }
    static fs::path traceFolder() { return home() / ".local/share/Quorvex/traces"; }

    /// Writes the user's qv_trace.ini and returns its text.
    static std::string writeUserConfiguration(const std::string& text) {
        fs::create_directories(traceFolder());
        std::ofstream(traceFolder() / "qv_trace.ini") << text;
        return text;
    }

    /// The trace files in the user's trace folder.
    static std::vector<fs::path> userTraceFiles() {
        std::vector<fs::path> files;
        if (fs::exists(traceFolder())) {
            for (const auto& entry : fs::directory_iterator(traceFolder())) {
                if (entry.path().filename().string().rfind("qv_trace.lib", 0) == 0) {
                    files.push_back(entry.path());
                }
            }
        }
        return files;
    }

    std::string environment;
};

/// The track names of a timeline by track id.
std::map<int, std::string> trackNames(const nlohmann::json& document) {
    std::map<int, std::string> names;
    for (const auto& event : document.at("traceEvents")) {
        if (event.at("ph") == "M" && event.at("name") == "thread_name") {
            names[event.at("tid").get<int>()] = event.at("args").at("name").get<std::string>();
        }
    }
    return names;
}

TEST_F(QvrunTraceTest, DevicesAsJsonKeepsTraceLinesOffStandardOutput) {
    // The user traces everything with JSON lines on standard output; the JSON report must still
    // be the whole of standard output.
    writeUserConfiguration("Axelera_Runtime = Full\n__TraceToStdout = yes\n");
    const auto result = runQvrun({"devices", "--plugin", SIM_PLUGIN_PATH, "--json"}, environment);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(nlohmann::json::accept(result.out)) << result.out;
}

TEST_F(QvrunTraceTest, RunTraceIsOneValidTimelineOfThatRunAlone) {
    // The user traces at Basic with JSON lines on standard output; the run asks for Full.
    const std::string configuration = writeUserConfiguration(
        "Axelera_Runtime = Basic\n__TraceToStdout = yes\n__TraceStatisticsEnable = yes\n");
    const fs::path timeline = home() / "run.json";
    // A window as large as the run: a full window would leave frames to the callbacks, which
    // send them from the plug-in's threads.
    const auto run = runQvrun(
        {"run", "--plugin", SIM_PLUGIN_PATH, "--model", kClassifier, "--frames", "24", "--threads",
         "2", "--in-flight", "24", "--no-progress", "--json", "--trace", timeline.string()},
        environment);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Standard output is the report alone, and the trace is named on standard error.
    EXPECT_TRUE(nlohmann::json::accept(run.out)) << run.out;
    EXPECT_NE(run.err.find("Trace:       " + timeline.string()), std::string::npos) << run.err;
    EXPECT_EQ(fileText(traceFolder() / "qv_trace.ini"), configuration);
    EXPECT_TRUE(userTraceFiles().empty()) << "the run's records went to the user's trace folder";
    for (const auto& entry : fs::directory_iterator(home())) {
        EXPECT_EQ(entry.path().string().find(".records."), std::string::npos)
            << "left behind: " << entry.path();
    }

    const auto document = nlohmann::json::parse(fileText(timeline));
    trace_checks::expectValidTraceEvents(document);
    const auto names = trackNames(document);
    // Every track is named by what its thread is: both stages of all four units, the main
    // thread and the submitting threads (how many of the two submitted is their race for
    // frames).
    const std::regex host("host thread [0-9]+ \\[[A-Z]{2}\\]");
    const std::regex unit(
        "unit ([0-3]) \\(card 0, core \\1\\) (scheduling|device pipeline) "
        "\\[[A-Z]{2}\\]");
    std::set<std::string> pipelines;
    std::set<std::string> schedulers;
    size_t hosts = 0;
    for (const auto& [tid, name] : names) {
        std::smatch match;
        if (std::regex_match(name, host)) {
            ++hosts;
        } else if (std::regex_match(name, match, unit)) {
            (match[2] == "scheduling" ? schedulers : pipelines).insert(match[1]);
        } else {
            ADD_FAILURE() << "track " << tid << " is named " << name;
        }
    }
    const std::set<std::string> units = {"0", "1", "2", "3"};
    EXPECT_EQ(pipelines, units);
    EXPECT_EQ(schedulers, units);
    EXPECT_GE(hosts, 2u) << "the main thread and a submitting thread";
    // At Full the device call is there; one flow per frame, from a host thread's submission to
    // the callback.
    std::map<std::string, size_t> slices;
    std::map<std::string, size_t> flowPhases;
    for (const auto& event : document.at("traceEvents")) {
        const std::string phase = event.at("ph");
        if (phase == "X") {
            ++slices[event.at("name").get<std::string>()];
        }
        if (phase == "s" || phase == "f") {
            ++flowPhases[phase];
            const std::string track = names.at(event.at("tid").get<int>());
            if (phase == "s") {
                EXPECT_EQ(track.rfind("host thread", 0), 0u) << track;
            }
        }
    }
    // The probe frame that checks the model loads, then the run's 24 frames.
    constexpr size_t kFrames = 1 + 24;
    EXPECT_EQ(slices["Axelera_Runtime::Axelera_DeviceHandler::axelera_inference_call"], kFrames);
    EXPECT_EQ(slices["qvrun::forwardAsync"], kFrames);
    EXPECT_EQ(slices["qvrun::callback"], kFrames);
    EXPECT_EQ(flowPhases["s"], kFrames);
    EXPECT_EQ(flowPhases["f"], kFrames);
}

TEST_F(QvrunTraceTest, TraceLevelSelectsTheTracePoints) {
    const struct {
        const char* level;
        bool deviceCall;  // level Full
        bool unitSlices;  // level Detailed
    } cases[] = {{"Full", true, true}, {"Detailed", false, true}, {"basic", false, false}};
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.level);
        const fs::path timeline = home() / (std::string("level-") + expected.level + ".json");
        const auto run = runQvrun(
            {"run", "--plugin", SIM_PLUGIN_PATH, "--model", kClassifier, "--frames", "8",
             "--no-progress", "--trace", timeline.string(), "--trace-level", expected.level},
            environment);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::string text = fileText(timeline);
        EXPECT_EQ(text.find("axelera_inference_call") != std::string::npos, expected.deviceCall);
        EXPECT_EQ(text.find("forwardAsyncInfernceThread") != std::string::npos,
                  expected.unitSlices);
        // The host's own slices are there at every level.
        EXPECT_NE(text.find("qvrun::callback"), std::string::npos);
    }
}

TEST_F(QvrunTraceTest, BenchTraceCoversEveryPass) {
    const fs::path timeline = home() / "bench.json";
    const auto bench = runQvrun({"bench", "--plugin", SIM_PLUGIN_PATH, "--model", kClassifier,
                                 "--frames", "40", "--latency-at", "0", "--no-progress", "--json",
                                 "--trace", timeline.string(), "--trace-level", "Detailed"},
                                environment);
    ASSERT_EQ(bench.exitCode, 0) << bench.err;
    EXPECT_TRUE(nlohmann::json::accept(bench.out)) << bench.out;
    const auto document = nlohmann::json::parse(fileText(timeline));
    trace_checks::expectValidTraceEvents(document);
    size_t submissions = 0;
    for (const auto& event : document.at("traceEvents")) {
        submissions += event.at("ph") == "X" && event.at("name") == "qvrun::forwardAsync";
    }
    // The probe frame, the warm-up (four frames per unit) and the measured run.
    EXPECT_EQ(submissions, 1u + 16u + 40u);
}

TEST_F(QvrunTraceTest, JsonReportStaysOneDocumentWhenTheUserTracesToStandardOutput) {
    writeUserConfiguration("Axelera_Runtime = Full\n__TraceToStdout = yes\n");
    const auto run = runQvrun({"run", "--plugin", SIM_PLUGIN_PATH, "--model", kClassifier,
                               "--frames", "8", "--no-progress", "--json"},
                              environment);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(nlohmann::json::accept(run.out)) << run.out;
    // The user's trace file still has the run.
    const auto files = userTraceFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(fileText(files[0]).find("forwardAsyncInfernceThread"), std::string::npos);
}

TEST_F(QvrunTraceTest, UnknownTraceLevelIsAUsageError) {
    const auto run = runQvrun({"run", "--plugin", SIM_PLUGIN_PATH, "--model", kClassifier,
                               "--trace", (home() / "x.json").string(), "--trace-level", "loud"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("invalid trace level 'loud'"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(home() / "x.json"));
}

}  // namespace
