// Resource faults: the per-user data folder unusable or removed while running, a file-size limit
// and a full disk under the log and trace files, a vendor library that lacks a function, and a
// model file that vanishes between two frames. Each fault that belongs to a whole process runs in
// a child (qv_fault_host) so that it stays there; the test judges the child's report.

#include "child_host.h"
#include "external_tensor.h"
#include "plugin_library.h"
#include "sim_model_files.h"
#include "test_files.h"

#include "qv_json_helpers.h"
#include "qv_runtime_agent_if.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace reliability {
namespace {

using json = nlohmann::json;
using QV::RuntimeAgentIf;
namespace fs = std::filesystem;

constexpr long kFileSizeLimit = kChildFileSizeLimit;
constexpr int kSkipStatus = kChildSkipStatus;
const char* const kShapeReport =
    "Axelera runtime error: Axelera model expected input shape: 1x4x4x3. Recieved shape: 1x3x4x4.";

bool carriesReport(const std::string& text, const std::string& message) {
    return text.rfind("[ERROR]", 0) == 0 && text.find("\n" + message + "\n") != std::string::npos;
}

// Runs qv_fault_host for `scenario` with HOME `home`; with a `workFolder`, the child writes its
// models there and runs in it.
ChildRun runFaultHost(const std::string& scenario, const std::string& pluginFile,
                      const fs::path& home, ChildSetup setup, const fs::path& workFolder = {}) {
    std::vector<std::string> arguments{scenario, pluginFile};
    if (!workFolder.empty()) {
        arguments.push_back(workFolder.string());
    }
    return runChildHost(QV_FAULT_HOST_PATH, arguments, home, {setup, workFolder});
}

// The lines the plug-in said on standard error, each without its "Quorvex plug-in: ".
std::vector<std::string> pluginLines(const std::string& errorOutput) {
    const std::string mark = "Quorvex plug-in: ";
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < errorOutput.size()) {
        size_t end = errorOutput.find('\n', start);
        end = end == std::string::npos ? errorOutput.size() : end;
        const std::string line = errorOutput.substr(start, end - start);
        if (line.rfind(mark, 0) == 0) {
            lines.push_back(line.substr(mark.size()));
        }
        start = end + 1;
    }
    return lines;
}

// The child ran to its end on its own: no crash, no hang, the plug-in changed no signal.
void expectOrderlyEnd(const ChildRun& run) {
    ASSERT_FALSE(run.hung) << "the child hung\n" << run.errorOutput;
    ASSERT_EQ(run.signal, 0) << "the child died of signal " << run.signal << "\n"
                             << run.errorOutput;
    ASSERT_EQ(run.exitStatus, 0) << run.errorOutput;
    ASSERT_TRUE(run.report.is_object()) << "no report\n" << run.errorOutput;
    EXPECT_EQ(run.report["changedSignals"], json::array());
    EXPECT_EQ(run.report["exceptions"], json::array());
}

// Every frame of every round came back once: good frames with their input as output, frames
// with the wrong shape as `checkShapeError` says.
void expectEveryFrameOnce(const ChildRun& run,
                          const std::function<void(const std::string& error)>& checkShapeError) {
    ASSERT_TRUE(run.report.contains("rounds"));
    size_t frames = 0;
    for (const json& round : run.report["rounds"]) {
        EXPECT_TRUE(round["complete"].get<bool>());
        for (const json& frame : round["frames"]) {
            ++frames;
            ASSERT_EQ(frame["calls"], 1) << frame.dump();
            if (frame["wrongShape"].get<bool>()) {
                checkShapeError(frame["error"].get<std::string>());
            } else {
                EXPECT_EQ(frame["error"], "") << frame.dump();
                EXPECT_TRUE(frame["outputsEqualInput"].get<bool>()) << frame.dump();
            }
        }
    }
    EXPECT_GT(frames, 0u);
}

fs::path testHome(const std::string& name) {
    const fs::path home = fs::path(std::getenv("HOME")) / name;
    fs::create_directories(home);
    return home;
}

class ResourceFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        home = testHome(::testing::UnitTest::GetInstance()->current_test_info()->name());
        writeSimConfig(home / "axsim.json", {nullptr}, 0.0);
        ::setenv("AXSIM_CONFIG", (home / "axsim.json").c_str(), 1);
    }

    fs::path home;
};

TEST_F(ResourceFaults, TraceFolderThatIsAFileLeavesFramesAndReportsIntact) {
    const ChildRun run = runFaultHost("traces-file", QV_SIM_PLUGIN_PATH, home, ChildSetup::Plain);
    expectOrderlyEnd(run);
    expectEveryFrameOnce(run, [](const std::string& error) {
        EXPECT_TRUE(carriesReport(error, kShapeReport)) << error;
    });
    // Nothing could be written where the folder should be.
    EXPECT_TRUE(fs::is_regular_file(home / ".local/share/Quorvex/traces"));
}

// The log and the trace files cannot be opened at all here; that must not take the frame's own
// report away from the host (today the file-system error of the log folder replaces it).
TEST_F(ResourceFaults, DataFolderThatIsAFileLeavesEveryFrameItsOwnReport) {
    const ChildRun run =
        runFaultHost("data-folder-file", QV_SIM_PLUGIN_PATH, home, ChildSetup::Plain);
    expectOrderlyEnd(run);
    expectEveryFrameOnce(run, [](const std::string& error) {
        EXPECT_TRUE(carriesReport(error, kShapeReport)) << error;
    });
    EXPECT_TRUE(fs::is_regular_file(home / ".local/share/Quorvex"));
}

TEST_F(ResourceFaults, DataFolderRemovedOrReplacedWhileRunning) {
    const ChildRun run =
        runFaultHost("data-folder-removed", QV_SIM_PLUGIN_PATH, home, ChildSetup::Plain);
    expectOrderlyEnd(run);
    expectEveryFrameOnce(run, [](const std::string& error) {
        EXPECT_TRUE(carriesReport(error, kShapeReport)) << error;
    });
}

TEST_F(ResourceFaults, FileSizeLimitOnLogAndTraceFiles) {
    const ChildRun run =
        runFaultHost("file-size-limit", QV_SIM_PLUGIN_PATH, home, ChildSetup::FileSizeLimit);
    expectOrderlyEnd(run);
    expectEveryFrameOnce(run, [](const std::string& error) {
        EXPECT_TRUE(carriesReport(error, kShapeReport)) << error;
    });
    // The files reached the limit and stopped there.
    const json& files = run.report["traceFiles"];
    const std::string log = "qv_log.libqv_axelera_sim.txt";
    ASSERT_TRUE(files.contains(log)) << files.dump();
    EXPECT_LE(files[log].get<long>(), kFileSizeLimit);
    EXPECT_GT(files[log].get<long>(), kFileSizeLimit / 2);
    for (const auto& [name, size] : files.items()) {
        EXPECT_LE(size.get<long>(), kFileSizeLimit) << name;
    }
}

TEST_F(ResourceFaults, FullDiskUnderTheDataFolder) {
    const ChildRun run =
        runFaultHost("full-disk", QV_SIM_PLUGIN_PATH, home, ChildSetup::PrivateTmpfs);
    if (run.exitStatus == kSkipStatus) {
        GTEST_SKIP() << "no private mount namespace with a tmpfs here";
    }
    expectOrderlyEnd(run);
    // The disk was full before the plug-in loaded.
    EXPECT_EQ(run.report["freeBytesAfterFilling"], 0) << run.report.dump();
    expectEveryFrameOnce(run, [](const std::string& error) {
        EXPECT_TRUE(carriesReport(error, kShapeReport)) << error;
    });
    // What is lost is said, once for each kind of file (the trace worker and the log writer
    // find out on their own threads, in either order).
    std::vector<std::string> said = pluginLines(run.errorOutput);
    std::sort(said.begin(), said.end());
    const std::string folder = (home / ".local/share/Quorvex/traces/").string();
    EXPECT_EQ(said, (std::vector<std::string>{
                        "log entries are lost from here on: writing " + folder +
                            "qv_log.libqv_axelera_sim.txt failed (is the disk full?)",
                        "trace data is lost from here on: writing " + folder +
                            "qv_trace.libqv_axelera_sim.txt failed (is the disk full?)"}))
        << run.errorOutput;
}

// The log on a disk too small for it, and homes the plug-in must not make:
// the host's frames are served in every case.
struct FilesCase {
    const char* name;
    const char* scenario;
    ChildSetup setup;
    /// The HOME the child gets, from the test's folder; the folder itself when it returns it.
    std::function<fs::path(const fs::path& folder)> home;
    std::function<void(const ChildRun& run, const fs::path& folder)> check;
};

void PrintTo(const FilesCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

// The log and its backup each within the smallest size limit (16,384 bytes, for under 160 KiB
// free) and one entry of at most 2,047 bytes: the full log was moved to its backup and a fresh
// one begun, as often as it filled.
void rotatedAtTheSmallLimit(const ChildRun& run, const fs::path&) {
    const json& files = run.report["traceFiles"];
    for (const char* name : {"qv_log.libqv_axelera_sim.txt", "qv_log.libqv_axelera_sim.bak"}) {
        ASSERT_TRUE(files.contains(name)) << name << " in " << files.dump();
        EXPECT_GT(files[name].get<long>(), 0) << name;
        EXPECT_LE(files[name].get<long>(), 16384 + 2047 + 512) << name << " in " << files.dump();
    }
    EXPECT_EQ(pluginLines(run.errorOutput), std::vector<std::string>()) << run.errorOutput;
}

// No folder was made for a home that is not there (or not absolute), and the process said why,
// once.
std::function<void(const ChildRun&, const fs::path&)> noFilesFor(const std::string& notMade,
                                                                 const std::string& said) {
    return [notMade, said](const ChildRun& run, const fs::path& folder) {
        EXPECT_FALSE(fs::exists(folder / notMade)) << notMade;
        EXPECT_EQ(pluginLines(run.errorOutput),
                  std::vector<std::string>{"no log or trace files are written: " + said})
            << run.errorOutput;
    };
}

class FilesAndTheDisk : public ResourceFaults, public ::testing::WithParamInterface<FilesCase> {};

TEST_P(FilesAndTheDisk, LeaveTheFramesServed) {
    const FilesCase& testCase = GetParam();
    const ChildRun run = runFaultHost(testCase.scenario, QV_SIM_PLUGIN_PATH, testCase.home(home),
                                      testCase.setup, home);
    if (run.exitStatus == kSkipStatus) {
        GTEST_SKIP() << "no private mount namespace with a tmpfs here";
    }
    expectOrderlyEnd(run);
    expectEveryFrameOnce(run, [](const std::string& error) {
        EXPECT_TRUE(carriesReport(error, kShapeReport)) << error;
    });
    testCase.check(run, home);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilesAndTheDisk,
    ::testing::Values(
        FilesCase{"LogRotatesOnASmallDisk", "log-rotation", ChildSetup::SmallTmpfs,
                  [](const fs::path& folder) { return folder; }, rotatedAtTheSmallLimit},
        FilesCase{"MissingHome", "home-unusable", ChildSetup::Plain,
                  [](const fs::path& folder) { return folder / "missing/home"; },
                  [](const ChildRun& run, const fs::path& folder) {
                      noFilesFor("missing", "the home folder " +
                                                (folder / "missing/home/").string() +
                                                " does not exist")(run, folder);
                  }},
        FilesCase{
            "RelativeHome", "home-unusable", ChildSetup::Plain,
            [](const fs::path&) { return fs::path("relative-home"); },
            noFilesFor("relative-home", "the home folder relative-home/ is not an absolute path")}),
    [](const ::testing::TestParamInfo<FilesCase>& param) { return std::string(param.param.name); });

TEST_F(ResourceFaults, VendorLibraryWithoutAFunctionFailsEveryCallWithItsReport) {
    // A copy of the simulator plug-in whose "vendor library" lacks axr_num_model_outputs.
    const fs::path folder = home / "broken-plugin";
    fs::create_directories(folder / "axsim/dev");
    fs::create_directories(folder / "axsim/sys/class");
    fs::copy_file(QV_SIM_PLUGIN_PATH, folder / "libqv_axelera_sim.so");
    fs::copy_file(QV_MISSING_SYMBOL_LIBRARY_PATH, folder / "axsim/libaxruntime.so");
    std::ofstream(folder / "axsim/dev/metis0");
    std::ofstream(folder / "axsim/sys/class/metis0");

    const ChildRun run = runFaultHost("missing-symbol", (folder / "libqv_axelera_sim.so").string(),
                                      home, ChildSetup::Plain);
    ASSERT_FALSE(run.hung) << run.errorOutput;
    ASSERT_EQ(run.signal, 0) << run.errorOutput;
    ASSERT_EQ(run.exitStatus, 0) << run.errorOutput;
    EXPECT_EQ(run.report["changedSignals"], json::array());
    const json& texts = run.report["exceptions"];
    ASSERT_EQ(texts.size(), 6u) << texts.dump();
    const std::string head =
        "[ERROR]Operation failed\nAxelera runtime error: Failed to load symbol: "
        "axr_num_model_outputs \u2014 ";
    for (const json& text : texts) {
        const std::string message = text.get<std::string>();
        EXPECT_EQ(message.rfind(head, 0), 0u) << message;
        EXPECT_NE(message.find("undefined symbol: axr_num_model_outputs\n"), std::string::npos)
            << message;
    }
}

// Frames of one model file that vanishes, then comes back, while another model shares the core.
class VanishingModel : public ResourceFaults {
  protected:
    struct Outcome {
        int calls = 0;
        std::string error;
        bool outputsEqualInput = false;
    };

    // Submits one frame to `agent` on core 0 and waits for its callback.
    Outcome runFrame(RuntimeAgentIf* agent, size_t bytes, std::vector<size_t> shape) {
        std::vector<uint8_t> input(bytes);
        for (size_t i = 0; i < bytes; ++i) {
            input[i] = static_cast<uint8_t>(i * 5 + 1);
        }
        std::mutex mutex;
        std::condition_variable arrived;
        Outcome outcome;
        QV::BasicTensorVector inputs;
        inputs.push_back(QVTest::externalTensor(input, std::move(shape)));
        const json params = {{"DEVICE", {{{"DeviceType", "METIS"}, {"DeviceMask", 1}}}}};
        agent->forwardAsync(
            std::move(inputs), RuntimeAgentIf::TaskInfo{}, QV::ModelParamsReadAccess(&params),
            [&](RuntimeAgentIf::TensorContainer&& outputs, RuntimeAgentIf::TaskInfo&& info) {
                std::lock_guard<std::mutex> guard(mutex);
                ++outcome.calls;
                outcome.error = info.errorMessage;
                outcome.outputsEqualInput =
                    outputs.tensors.size() == 1 && outputs.tensors[0].byteSize() == bytes &&
                    std::memcmp(outputs.tensors[0].data, input.data(), bytes) == 0;
                arrived.notify_all();
            });
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(
            arrived.wait_for(lock, std::chrono::seconds(60), [&] { return outcome.calls > 0; }));
        return outcome;
    }
};

TEST_F(VanishingModel, LoadedModelGoesOnAndAReloadFailsUntilTheFileIsBack) {
    SimModelSpec first;
    first.name = "first";
    first.inputs = {{{1, 4, 4, 4}, {0, 0, 0, 0, 0, 0, 0, 1}}};
    first.outputs = {{{1, 4, 4, 4}, {0, 0, 0, 0, 0, 0, 0, 1}, {{"op", "copy"}}}};
    SimModelSpec second = first;
    second.name = "second";
    second.inputs = {{{1, 2, 2, 4}, {0, 0, 0, 0, 0, 0, 0, 1}}};
    second.outputs = {{{1, 2, 2, 4}, {0, 0, 0, 0, 0, 0, 0, 1}, {{"op", "copy"}}}};
    const std::string firstPath = writeSimModel(home / "models", first);
    const std::string secondPath = writeSimModel(home / "models", second);
    const fs::path manifest = fs::path(firstPath).parent_path() / "manifest.json";
    const fs::path hidden = home / "hidden";
    fs::create_directories(hidden);

    const PluginLibrary& plugin = simulatorPlugin();
    RuntimeAgentIf* firstAgent = plugin.createRuntimeAgent(firstPath.c_str());
    RuntimeAgentIf* secondAgent = plugin.createRuntimeAgent(secondPath.c_str());
    const json none;
    firstAgent->Configure(QV::ModelParamsReadAccess(&none));
    secondAgent->Configure(QV::ModelParamsReadAccess(&none));
    auto expectOutputs = [](const Outcome& outcome, const char* step) {
        EXPECT_EQ(outcome.calls, 1) << step;
        EXPECT_EQ(outcome.error, "") << step;
        EXPECT_TRUE(outcome.outputsEqualInput) << step;
    };
    auto expectReport = [](const Outcome& outcome, const std::string& message, const char* step) {
        EXPECT_EQ(outcome.calls, 1) << step;
        EXPECT_TRUE(carriesReport(outcome.error, message)) << step << ": " << outcome.error;
    };

    expectOutputs(runFrame(firstAgent, 48, {1, 4, 4, 3}), "first frame");
    fs::rename(firstPath, hidden / "model.axsim");
    // Loaded on the core already: the missing file is not needed.
    expectOutputs(runFrame(firstAgent, 48, {1, 4, 4, 3}), "file gone, model still loaded");
    expectOutputs(runFrame(secondAgent, 12, {1, 2, 2, 3}), "switch to the second model");
    expectReport(runFrame(firstAgent, 48, {1, 4, 4, 3}),
                 "Axelera runtime error: Model loading onto Axelera device failed",
                 "reload without the file");
    expectReport(runFrame(firstAgent, 48, {1, 4, 4, 3}),
                 "Axelera runtime error: Model loading onto Axelera device failed",
                 "the next frame tries again");
    fs::rename(hidden / "model.axsim", firstPath);
    expectOutputs(runFrame(firstAgent, 48, {1, 4, 4, 3}), "file back");

    fs::rename(manifest, hidden / "manifest.json");
    expectOutputs(runFrame(secondAgent, 12, {1, 2, 2, 3}), "switch away");
    expectReport(runFrame(firstAgent, 48, {1, 4, 4, 3}), "Error reading file " + manifest.string(),
                 "reload without the manifest");
    fs::rename(hidden / "manifest.json", manifest);
    expectOutputs(runFrame(firstAgent, 48, {1, 4, 4, 3}), "manifest back");

    plugin.freeRuntimeAgent(firstAgent);
    plugin.freeRuntimeAgent(secondAgent);
    plugin.cleanupPlugin();
}

}  // namespace
}  // namespace reliability
