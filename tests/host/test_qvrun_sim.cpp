// qvrun end to end through the simulator plug-in on simulated cards: devices, a run with its
// report, injected faults, Ctrl-C, and a trace of the run exported as a timeline.

#include "qv_image_input.h"
#include "qvrun_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

using QV::HostTest::readWholeFile;
using QV::HostTest::runQvrun;
using QV::HostTest::spawnQvrun;
namespace fs = std::filesystem;

const std::string kClassifier = std::string(QV_MODELS_DIR) + "/resnet50-sim/model.axsim";

class QvrunSimTest : public ::testing::Test {
  protected:
    /// The simulator's configuration for the qvrun processes of this test.
    std::string simulator(const std::string& configuration) {
        const fs::path path = fs::path(std::getenv("HOME")) / "axsim.json";
        std::ofstream(path) << configuration;
        ::setenv("AXSIM_CONFIG", path.c_str(), 1);
        return "AXSIM_CONFIG='" + path.string() + "'";
    }
    void TearDown() override { ::unsetenv("AXSIM_CONFIG"); }
};

TEST_F(QvrunSimTest, DevicesOfTwoCards) {
    const auto environment = simulator(
        R"({"cards": [{"name": "metis-0:1:0"}, {"name": "metis-0:2:0", "sdk_version": "9.9"}]})");
    const auto result = runQvrun({"devices", "--plugin", SIM_PLUGIN_PATH}, environment);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("  AXELERA   METIS     8      0x7 (bits 0, 1, 2)\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("  0     metis-0:1:0             9.9\n"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("  4     metis-0:2:0             9.9\n"), std::string::npos);
}

TEST_F(QvrunSimTest, RunOfTheSampleClassifier) {
    const auto environment = simulator(R"({"device_time_scale": 0.05})");
    const auto result = runQvrun({"run", "--plugin", SIM_PLUGIN_PATH, "--model", kClassifier,
                                  "--frames", "200", "--threads", "2", "--json"},
                                 environment);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto report = nlohmann::json::parse(result.out);
    EXPECT_EQ(report.at("frames").at("succeeded"), 200);
    EXPECT_EQ(report.at("frames").at("failed"), 0);
    EXPECT_EQ(report.at("top_scores").size(), 5u);
    EXPECT_GT(report.at("frames_per_second").get<double>(), 0.0);
}

TEST_F(QvrunSimTest, InjectedFaultsAreCountedByTheirText) {
    // A copy of the classifier whose runs fail for frames whose first host byte is that of
    // random frame 1. qvrun cycles eight random frames, frame k made with seed + 1000 k; the
    // device sees the byte XOR 0x80.
    const fs::path folder = fs::path(std::getenv("HOME")) / "faulty";
    fs::create_directories(folder);
    fs::copy_file(fs::path(QV_MODELS_DIR) / "resnet50-sim" / "manifest.json",
                  folder / "manifest.json");
    auto model = nlohmann::json::parse(readWholeFile(kClassifier));
    const uint8_t firstByte = QV::Host::randomBytes(1, 1 + 1000)[0];
    int matchingFrames = 0;
    for (uint64_t frame = 0; frame < 8; ++frame) {
        matchingFrames += QV::Host::randomBytes(1, 1 + 1000 * frame)[0] == firstByte ? 1 : 0;
    }
    const int failures = 25 * matchingFrames;
    model["faults"] = {
        {"run", {{{"first_byte", firstByte ^ 0x80}, {"status", 7}, {"error", "rejected"}}}}};
    std::ofstream(folder / "model.axsim") << model.dump();

    const auto environment = simulator(
        R"({"cards": [{"name": "a", "faults": {"run": [{"every": 1000, "error": "hot"}]}}],
            "device_time_scale": 0.05})");
    const auto result =
        runQvrun({"run", "--plugin", SIM_PLUGIN_PATH, "--model", (folder / "model.axsim").string(),
                  "--frames", "200", "--json", "--no-progress", "--seed", "1"},
                 environment);
    EXPECT_EQ(result.exitCode, 1);
    const auto report = nlohmann::json::parse(result.out);
    EXPECT_EQ(report.at("frames").at("succeeded"), 200 - failures);
    EXPECT_EQ(report.at("frames").at("failed"), failures);
    ASSERT_EQ(report.at("errors").size(), 1u) << report.dump();
    const std::string text = report.at("errors").at(0).at("message");
    EXPECT_NE(text.find("Axelera runtime error: Failed to run model instance on task = [job=*, "
                        "frame=*, task_id=*]. Last error message from device:\nrejected"),
              std::string::npos)
        << text;
    EXPECT_EQ(report.at("errors").at(0).at("count"), failures);
}

TEST_F(QvrunSimTest, InterruptLetsTheFramesInFlightFinish) {
    simulator(R"({"device_time_scale": 1})");
    const auto spawned = spawnQvrun({"run", "--plugin", SIM_PLUGIN_PATH, "--model", kClassifier,
                                     "--frames", "1000000", "--threads", "2"});
    spawned.interruptOnceRunning();
    const auto result = spawned.wait();
    EXPECT_EQ(result.exitCode, 130) << result.err;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(
        result.out, match,
        std::regex("Frames:      ([0-9]+) submitted, ([0-9]+) succeeded, 0 failed\n")))
        << result.out;
    EXPECT_EQ(match[1], match[2]);
}

TEST_F(QvrunSimTest, TraceOfARunExportsOneTrackPerThread) {
    const auto environment = simulator(R"({"device_time_scale": 0.05})");
    ASSERT_EQ(runQvrun({"trace", "--level", "Full"}).exitCode, 0);
    const auto run = runQvrun({"run", "--plugin", SIM_PLUGIN_PATH, "--model", kClassifier,
                               "--frames", "40", "--threads", "2", "--no-progress"},
                              environment);
    ASSERT_EQ(run.exitCode, 0) << run.err;

    const auto shown = runQvrun({"trace"});
    std::smatch match;
    ASSERT_TRUE(std::regex_search(shown.out, match, std::regex("  trace file: (\\S+\\.txt) ")))
        << shown.out;
    const fs::path traceFile = match[1].str();
    EXPECT_EQ(traceFile.filename(), "qv_trace.libqv_axelera_sim.txt");

    // The thread names the facility gave, read from the trace lines themselves.
    std::set<std::string> threads;
    const std::regex linePattern("^[\\[*][ 0-9.]+ :[ 0-9.]+\\] ([A-Z]{2}) \\[");
    std::ifstream lines(traceFile);
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, match, linePattern)) {
            threads.insert(match[1].str());
        }
    }
    // The host thread, one scheduling worker and one pipeline thread per core at least.
    EXPECT_GE(threads.size(), 9u);

    const fs::path output = fs::path(std::getenv("HOME")) / "timeline.json";
    const auto exported = runQvrun({"trace-export", traceFile.string(), "-o", output.string()});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    const auto document = nlohmann::json::parse(readWholeFile(output));
    std::set<std::string> tracks;
    size_t handlerSlices = 0;
    for (const auto& event : document.at("traceEvents")) {
        if (event.at("name") == "thread_name") {
            EXPECT_TRUE(tracks.insert(event.at("args").at("name").get<std::string>()).second);
        }
        if (event.at("ph") == "X" &&
            event.at("name") == "Axelera_Runtime::Axelera_DeviceHandler::forwardAsync") {
            ++handlerSlices;
        }
    }
    EXPECT_EQ(tracks, threads);
    EXPECT_EQ(handlerSlices, 40u);
}

TEST_F(QvrunSimTest, CapturedJsonTraceLinesExportToo) {
    const auto environment = simulator(R"({"device_time_scale": 0.05})");
    ASSERT_EQ(runQvrun({"trace", "--level", "Detailed", "--stdout", "on"}).exitCode, 0);
    const auto run = runQvrun({"run", "--plugin", SIM_PLUGIN_PATH, "--model", kClassifier,
                               "--frames", "12", "--no-progress"},
                              environment);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Standard output holds the report and the JSON trace lines, mixed.
    std::set<std::string> threads;
    size_t jsonLines = 0;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.front() == '{') {
            threads.insert(nlohmann::json::parse(line).at("thread").get<std::string>());
            ++jsonLines;
        }
    }
    ASSERT_GT(jsonLines, 0u);
    const fs::path captured = fs::path(std::getenv("HOME")) / "captured.txt";
    std::ofstream(captured) << run.out;
    const auto exported = runQvrun({"trace-export", captured.string(), "-o", "-"});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    const auto document = nlohmann::json::parse(exported.out);
    std::set<std::string> tracks;
    size_t handlerSlices = 0;
    for (const auto& event : document.at("traceEvents")) {
        if (event.at("name") == "thread_name") {
            tracks.insert(event.at("args").at("name").get<std::string>());
        }
        if (event.at("ph") == "X" &&
            event.at("name") == "Axelera_Runtime::Axelera_DeviceHandler::forwardAsync") {
            ++handlerSlices;
        }
    }
    EXPECT_EQ(tracks, threads);
    EXPECT_EQ(handlerSlices, 12u);
}

}  // namespace
