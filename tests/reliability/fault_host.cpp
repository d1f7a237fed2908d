// A small host for the resource-fault tests, run as a child process so that a fault of the
// process (a file-size limit, a private mount, a broken vendor library) stays in it: it loads a
// plug-in file, runs rounds of frames with a fault applied between them, and prints one JSON
// report on standard output for the test to judge.
//
// Usage: qv_fault_host <scenario> <plug-in file> [<work folder>]
// Scenarios: traces-file, data-folder-file, data-folder-removed, file-size-limit, full-disk,
// log-rotation, home-unusable, missing-symbol. HOME and AXSIM_CONFIG come from the test; the
// models are written below the work folder (default HOME, which home-unusable cannot use).

#include "external_tensor.h"
#include "plugin_library.h"
#include "sim_model_files.h"

#include "qv_json_helpers.h"
#include "qv_runtime_agent_if.h"

#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
using QV::RuntimeAgentIf;
using reliability::PluginLibrary;

namespace fs = std::filesystem;

struct FrameResult {
    int calls = 0;
    std::string error;
    bool outputsEqualInput = false;
    bool wrongShape = false;
};

// Frames of one run, called back on plug-in threads.
class FrameBook {
  public:
    explicit FrameBook(size_t count) : results(count) {}

    RuntimeAgentIf::CompletionCallback callback(size_t index, const std::vector<uint8_t>* input) {
        return [this, index, input](RuntimeAgentIf::TensorContainer&& outputs,
                                    RuntimeAgentIf::TaskInfo&& info) {
            std::lock_guard<std::mutex> guard(mutex);
            FrameResult& result = results[index];
            ++result.calls;
            result.error = info.errorMessage;
            result.outputsEqualInput =
                outputs.tensors.size() == 1 && outputs.tensors[0].byteSize() == input->size() &&
                std::memcmp(outputs.tensors[0].data, input->data(), input->size()) == 0;
            ++arrived;
            changed.notify_all();
        };
    }

    /// Waits until `count` callbacks have arrived, at most `limit`; false on time-out.
    bool waitFor(size_t count, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return arrived >= count; });
    }

    json report() {
        std::lock_guard<std::mutex> guard(mutex);
        json frames = json::array();
        for (const FrameResult& result : results) {
            frames.push_back({{"calls", result.calls},
                              {"error", result.error},
                              {"outputsEqualInput", result.outputsEqualInput},
                              {"wrongShape", result.wrongShape}});
        }
        return frames;
    }

    void markWrongShape(size_t index) {
        std::lock_guard<std::mutex> guard(mutex);
        results[index].wrongShape = true;
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    /// Guarded by `mutex`.
    std::vector<FrameResult> results;
    /// Guarded by `mutex`.
    size_t arrived = 0;
};

// The disposition of every signal, to show that loading and running the plug-in changed none.
std::vector<std::string> signalDispositions() {
    std::vector<std::string> dispositions;
    for (int number = 1; number < NSIG; ++number) {
        struct sigaction action {};
        if (::sigaction(number, nullptr, &action) != 0) {
            dispositions.emplace_back();
            continue;
        }
        char text[64];
        std::snprintf(text, sizeof text, "%p/%x", reinterpret_cast<void*>(action.sa_handler),
                      static_cast<unsigned>(action.sa_flags));
        dispositions.emplace_back(text);
    }
    return dispositions;
}

json folderFiles(const fs::path& folder) {
    json files = json::object();
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        std::error_code sizeError;
        const auto size = entry.is_regular_file(sizeError) ? entry.file_size(sizeError) : 0;
        files[entry.path().filename().string()] = size;
    }
    return files;
}

// Fills the file system holding `folder` until a write fails, leaving it full.
void fillFileSystem(const fs::path& folder) {
    std::FILE* filler = std::fopen((folder / "filler").c_str(), "wb");
    if (filler == nullptr) {
        return;
    }
    const std::vector<char> block(512, 'x');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
           std::fflush(filler) == 0) {
    }
    std::fclose(filler);
}

class FaultHost {
  public:
    FaultHost(std::string scenarioName, std::string pluginFile, const fs::path& workFolder)
        : scenario(std::move(scenarioName)),
          pluginPath(std::move(pluginFile)),
          home(std::getenv("HOME")),
          dataFolder(home / ".local/share/Quorvex"),
          modelFolder(workFolder / "fault-models") {}

    int run();

  private:
    void round(const PluginLibrary& plugin, size_t goodFrames, size_t wrongShapeFrames);
    void note(const std::string& text) { notes.push_back(text); }

    const std::string scenario;
    const std::string pluginPath;
    const fs::path home;
    const fs::path dataFolder;
    const fs::path modelFolder;
    std::string modelPath;
    json rounds = json::array();
    json notes = json::array();
    int64_t freeBytesAfterFilling = -1;
};

void FaultHost::round(const PluginLibrary& plugin, size_t goodFrames, size_t wrongShapeFrames) {
    const size_t total = goodFrames + wrongShapeFrames;
    FrameBook book(total);
    std::vector<std::vector<uint8_t>> inputs(total, std::vector<uint8_t>(48));
    RuntimeAgentIf* agent = plugin.createRuntimeAgent(modelPath.c_str());
    const json none;
    agent->Configure(QV::ModelParamsReadAccess(&none));
    const json params = {{"DEVICE", {{{"DeviceType", "METIS"}}}}};
    size_t wrongShapeLeft = wrongShapeFrames;
    for (size_t i = 0; i < total; ++i) {
        for (size_t b = 0; b < inputs[i].size(); ++b) {
            inputs[i][b] = static_cast<uint8_t>(i * 7 + b * 13);
        }
        // Wrong shapes between good frames while both remain.
        const bool wrongShape = wrongShapeLeft > 0 && (i % 2 == 1 || total - i == wrongShapeLeft);
        wrongShapeLeft -= wrongShape ? 1 : 0;
        if (wrongShape) {
            book.markWrongShape(i);
        }
        QV::BasicTensorVector tensors;
        tensors.push_back(QVTest::externalTensor(inputs[i], wrongShape
                                                                ? std::vector<size_t>{1, 3, 4, 4}
                                                                : std::vector<size_t>{1, 4, 4, 3}));
        RuntimeAgentIf::TaskInfo info;
        info.job = static_cast<int32_t>(rounds.size());
        info.frame = static_cast<int32_t>(i);
        info.opaque = i;
        agent->forwardAsync(std::move(tensors), std::move(info), QV::ModelParamsReadAccess(&params),
                            book.callback(i, &inputs[i]));
    }
    const bool complete = book.waitFor(total, std::chrono::seconds(60));
    plugin.freeRuntimeAgent(agent);
    rounds.push_back({{"complete", complete}, {"frames", book.report()}});
}

int FaultHost::run() {
    const std::vector<std::string> signalsBefore = signalDispositions();
    reliability::SimModelSpec copy;
    copy.name = "copy_rgb";
    copy.inputs = {{{1, 4, 4, 4}, {0, 0, 0, 0, 0, 0, 0, 1}}};
    copy.outputs = {{{1, 4, 4, 4}, {0, 0, 0, 0, 0, 0, 0, 1}, {{"op", "copy"}}}};
    modelPath = reliability::writeSimModel(modelFolder, copy);

    if (scenario == "traces-file") {
        // A regular file where the trace folder belongs, from before the plug-in loads.
        fs::create_directories(dataFolder);
        std::ofstream(dataFolder / "traces") << "not a folder\n";
    }
    if (scenario == "data-folder-file") {
        // A regular file where the data folder itself belongs.
        fs::create_directories(dataFolder.parent_path());
        std::ofstream(dataFolder) << "not a folder\n";
    }
    if (scenario == "file-size-limit") {
        // Every trace point recorded, so the trace file grows as fast as the log.
        fs::create_directories(dataFolder / "traces");
        std::ofstream(dataFolder / "traces/qv_trace.ini") << "Axelera_Runtime = Full\n";
    }
    if (scenario == "full-disk") {
        // The test mounted a small file system on the data folder: fill it after the trace
        // configuration is in place.
        fs::create_directories(dataFolder / "traces");
        std::ofstream(dataFolder / "traces/qv_trace.ini") << "Axelera_Runtime = Full\n";
        fillFileSystem(dataFolder);
        freeBytesAfterFilling = static_cast<int64_t>(fs::space(dataFolder).available);
    }

    json exceptions = json::array();
    try {
        const PluginLibrary plugin = PluginLibrary::open(pluginPath);
        if (scenario == "missing-symbol") {
            // Every entry point that needs the runtime fails the same way, every time.
            for (int attempt = 0; attempt < 3; ++attempt) {
                try {
                    plugin.freeRuntimeAgent(plugin.createRuntimeAgent(modelPath.c_str()));
                    exceptions.push_back("createRuntimeAgent succeeded");
                } catch (const std::exception& error) {
                    exceptions.push_back(error.what());
                }
                try {
                    exceptions.push_back("getNumberOfSupportedDeviceTypes returned " +
                                         std::to_string(plugin.getNumberOfSupportedDeviceTypes()));
                } catch (const std::exception& error) {
                    exceptions.push_back(error.what());
                }
            }
            plugin.cleanupPlugin();
        } else {
            round(plugin, 12, 4);
            if (scenario == "data-folder-removed") {
                fs::remove_all(dataFolder);
                note("data folder removed");
            }
            round(plugin, 12, 4);
            if (scenario == "data-folder-removed") {
                // Then something that is not a folder takes its place.
                std::ofstream(dataFolder) << "not a folder\n";
                note("data folder replaced by a file");
            }
            // Enough reports to fill the log several times over where the disk is small.
            const size_t wrongShapeFrames =
                scenario == "log-rotation"                                 ? 200
                : scenario == "file-size-limit" || scenario == "full-disk" ? 40
                                                                           : 4;
            round(plugin, 12, wrongShapeFrames);
            plugin.cleanupPlugin();
            // A new runtime after the release.
            round(plugin, 12, wrongShapeFrames);
            plugin.cleanupPlugin();
        }
    } catch (const std::exception& error) {
        exceptions.push_back(std::string("escaped: ") + error.what());
    }

    const std::vector<std::string> signalsAfter = signalDispositions();
    json changedSignals = json::array();
    for (size_t i = 0; i < signalsBefore.size(); ++i) {
        if (signalsBefore[i] != signalsAfter[i]) {
            changedSignals.push_back(static_cast<int>(i + 1));
        }
    }
    const json report = {{"scenario", scenario},
                         {"rounds", rounds},
                         {"exceptions", exceptions},
                         {"changedSignals", changedSignals},
                         {"traceFiles", folderFiles(dataFolder / "traces")},
                         {"notes", notes},
                         {"freeBytesAfterFilling", freeBytesAfterFilling}};
    std::cout << report.dump() << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc != 3 && argc != 4) || std::getenv("HOME") == nullptr) {
        std::cerr << "usage: qv_fault_host <scenario> <plug-in file> [<work folder>] (with HOME "
                     "set)\n";
        return 2;
    }
    return FaultHost(argv[1], argv[2],
                     argc == 4 ? fs::path(argv[3]) : fs::path(std::getenv("HOME")))
        .run();
}
