// A host for the process-lifecycle tests, run as a child process: it loads a plug-in file and
// then leaves the process in one of the ways hosts do (exit from a completion callback, exit
// with frames in flight, fork and exit in the child, fork and use the plug-in in the child). The
// test judges the exit status, standard error (sanitizer reports) and the one JSON report line
// that scenarios which end normally print on standard output.
//
// Usage: qv_lifecycle_host <scenario> <plug-in file>
// Scenarios: exit-in-callback:<pipeline|scheduling|unserved>, exit-with-frames-in-flight,
// fork-child-exits, fork-child-uses-plugin, fork-before-runtime, memory-limit (a frame whose
// model cannot be read within an address-space limit). HOME and AXSIM_CONFIG come
// from the test (two cards, device time scale 1).

#include "external_tensor.h"
#include "plugin_library.h"
#include "sim_model_files.h"
#include "test_files.h"

#include "qv_json_helpers.h"
#include "qv_runtime_agent_if.h"

#include <nlohmann/json.hpp>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

/// Set in a forked child. LeakSanitizer cannot scan the stacks of threads that stayed in the
/// parent, so in the child everything they refer to would look leaked.
bool inForkedChild = false;

}  // namespace

/// Read by LeakSanitizer (in sanitizer builds) when the process exits.
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {
    return inForkedChild ? 1 : 0;
}

namespace {

using json = nlohmann::json;
using QV::RuntimeAgentIf;
using reliability::PluginLibrary;
namespace fs = std::filesystem;

/// Exit status of a callback that ends the process.
constexpr int kExitFromCallback = 42;
/// Exit status when the frame that should end the process never came back.
constexpr int kTriggerNeverCame = 3;

// The frames of one host, counted as they come back. Lives until the process ends (callbacks may
// still arrive while it exits).
class Frames {
  public:
    RuntimeAgentIf::CompletionCallback counting() {
        return [this](RuntimeAgentIf::TensorContainer&&, RuntimeAgentIf::TaskInfo&& info) {
            std::lock_guard<std::mutex> guard(mutex);
            ++arrived;
            failed += info.errorMessage.empty() ? 0u : 1u;
            changed.notify_all();
        };
    }

    /// Waits until `count` frames are back, at most `limit`; false on time-out.
    bool waitFor(size_t count, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return arrived >= count; });
    }

    size_t failures() {
        std::lock_guard<std::mutex> guard(mutex);
        return failed;
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    size_t arrived = 0;  // guarded by mutex
    size_t failed = 0;   // guarded by mutex
};

std::string threadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

class LifecycleHost {
  public:
    LifecycleHost(std::string scenarioName, const std::string& pluginFile)
        : scenario(std::move(scenarioName)),
          plugin(PluginLibrary::open(pluginFile)),
          home(std::getenv("HOME")) {
        reliability::SimModelSpec copy;
        copy.name = "copy_rgb";
        copy.inputs = {{{1, 4, 4, 4}, {0, 0, 0, 0, 0, 0, 0, 1}}};
        copy.outputs = {{{1, 4, 4, 4}, {0, 0, 0, 0, 0, 0, 0, 1}, {{"op", "copy"}}}};
        // Long enough that frames are on the devices while the process leaves.
        copy.deviceTimeUs = 2000;
        modelPath = reliability::writeSimModel(home / "lifecycle-models", copy);
    }

    int run();

  private:
    RuntimeAgentIf* newAgent() {
        RuntimeAgentIf* agent = plugin.createRuntimeAgent(modelPath.c_str());
        const json none;
        agent->Configure(QV::ModelParamsReadAccess(&none));
        return agent;
    }

    // Submits one frame; `wrongShape` makes the core refuse it before the device run.
    void submit(RuntimeAgentIf* agent, const json& params, bool wrongShape,
                RuntimeAgentIf::CompletionCallback callback) {
        inputs.push_back(std::make_unique<std::vector<uint8_t>>(48, uint8_t{7}));
        QV::BasicTensorVector tensors;
        tensors.push_back(
            QVTest::externalTensor(*inputs.back(), wrongShape ? std::vector<size_t>{1, 3, 4, 4}
                                                              : std::vector<size_t>{1, 4, 4, 3}));
        RuntimeAgentIf::TaskInfo info;
        info.frame = static_cast<int32_t>(inputs.size());
        agent->forwardAsync(std::move(tensors), std::move(info), QV::ModelParamsReadAccess(&params),
                            std::move(callback));
    }

    // Runs `count` frames (every `failEvery`-th with the wrong shape) and waits for them.
    bool round(size_t count, size_t failEvery) {
        RuntimeAgentIf* agent = newAgent();
        Frames frames;
        const json params = {{"DEVICE", {{{"DeviceType", "METIS"}}}}};
        for (size_t i = 0; i < count; ++i) {
            submit(agent, params, failEvery != 0 && i % failEvery == 0, frames.counting());
        }
        const bool complete = frames.waitFor(count, std::chrono::seconds(60));
        plugin.freeRuntimeAgent(agent);
        return complete;
    }

    int exitInCallback(const std::string& thread);
    int exitWithFramesInFlight();
    int forkChildExits();
    int forkChildUsesPlugin();
    int forkBeforeRuntime();
    int memoryLimit();

    // Forks; the child runs `child` and exits with its result. Returns the child's exit status,
    // -1 when it hung (it is then killed) and -2 when it died of a signal.
    int inChild(const std::function<int()>& child);

    const std::string scenario;
    const PluginLibrary plugin;
    const fs::path home;
    std::string modelPath;
    // Frame buffers, valid until the process ends.
    std::vector<std::unique_ptr<std::vector<uint8_t>>> inputs;
};

int LifecycleHost::exitInCallback(const std::string& thread) {
    RuntimeAgentIf* agent = newAgent();
    // Other units keep their devices busy while the process exits: they take, pad, run and
    // deliver frames while the exiting thread tears the process down.
    Frames background;
    const json others = {{"DEVICE", {{{"DeviceType", "METIS"}, {"DeviceMask", 0xFE}}}}};
    for (int i = 0; i < 64; ++i) {
        submit(agent, others, false, background.counting());
    }
    // The trigger frame: delivered by unit 0's pipeline thread (a frame alone on its unit), by
    // its scheduling thread (refused before the run), or by the delivery of frames no unit
    // serves.
    const json unitZero = {{"DEVICE", {{{"DeviceType", "METIS"}, {"DeviceMask", 1}}}}};
    const json cpu = {{"DEVICE", {{{"DeviceType", "CPU"}}}}};
    auto trigger = [](RuntimeAgentIf::TensorContainer&&, RuntimeAgentIf::TaskInfo&&) {
        const std::string line = "exiting on " + threadName() + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        std::exit(kExitFromCallback);
    };
    submit(agent, thread == "unserved" ? cpu : unitZero, thread == "scheduling", trigger);
    // The trigger ends the process; a time-out only bounds a trigger that never comes.
    std::this_thread::sleep_for(std::chrono::seconds(120));
    return kTriggerNeverCame;
}

int LifecycleHost::exitWithFramesInFlight() {
    RuntimeAgentIf* agent = newAgent();
    static Frames frames;
    const json params = {{"DEVICE", {{{"DeviceType", "METIS"}}}}};
    for (int i = 0; i < 256; ++i) {
        submit(agent, params, false, frames.counting());
    }
    // Once one frame is back the library has run the model; the others are on the devices or
    // queued when the process leaves without freeing the agent or cleaning up.
    if (!frames.waitFor(1, std::chrono::seconds(60))) {
        return kTriggerNeverCame;
    }
    std::exit(0);
}

int LifecycleHost::inChild(const std::function<int()>& child) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        inForkedChild = true;
        std::exit(child());
    }
    if (pid < 0) {
        return -3;
    }
    // A time-out only bounds a hang of the child.
    for (int waited = 0; waited < 600; ++waited) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

// The sanitizers' runtimes do not hold their own locks across fork: a child of a process whose
// other threads allocate can block for ever inside the sanitizer's allocator. The scenarios that
// fork while the plug-in's threads run are left to the optimised builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kForkWithThreadsIsSafe = false;
#else
constexpr bool kForkWithThreadsIsSafe = true;
#endif

int LifecycleHost::forkChildExits() {
    if (!kForkWithThreadsIsSafe) {
        std::cout << json{{"skipped", true}}.dump() << std::endl;
        return 0;
    }
    // A failing frame among them: its report starts the log and the trace worker.
    const bool before = round(16, 5);
    const int child = inChild([] { return 0; });
    const bool after = round(16, 5);
    plugin.cleanupPlugin();
    std::cout << json{{"before", before}, {"child", child}, {"after", after}}.dump() << std::endl;
    return 0;
}

int LifecycleHost::forkChildUsesPlugin() {
    if (!kForkWithThreadsIsSafe) {
        std::cout << json{{"skipped", true}}.dump() << std::endl;
        return 0;
    }
    RuntimeAgentIf* agent = newAgent();
    Frames frames;
    const json params = {{"DEVICE", {{{"DeviceType", "METIS"}}}}};
    submit(agent, params, false, frames.counting());
    const bool before = frames.waitFor(1, std::chrono::seconds(60));
    const fs::path childReport = home / "child-report.json";
    const int child = inChild([&] {
        json refusals = json::object();
        auto attempt = [&](const char* name, const std::function<void()>& call) {
            try {
                call();
                refusals[name] = "returned";
            } catch (const std::logic_error& error) {
                refusals[name] = std::string("logic_error: ") + error.what();
            } catch (const std::exception& error) {
                refusals[name] = std::string("other: ") + error.what();
            }
        };
        attempt("createRuntimeAgent",
                [&] { plugin.freeRuntimeAgent(plugin.createRuntimeAgent(modelPath.c_str())); });
        attempt("getNumberOfSupportedDeviceTypes",
                [&] { (void)plugin.getNumberOfSupportedDeviceTypes(); });
        attempt("getDeviceStatus",
                [&] { plugin.freeDeviceStatus(plugin.getDeviceStatus("METIS")); });
        attempt("deviceCtrl", [&] { plugin.freeDeviceStatus(plugin.deviceCtrl("{}")); });
        attempt("forwardAsync", [&] {
            Frames none;
            submit(agent, params, false, none.counting());
        });
        attempt("cleanupPlugin", [&] { plugin.cleanupPlugin(); });
        std::ofstream(childReport) << refusals.dump();
        return 0;
    });
    submit(agent, params, false, frames.counting());
    const bool after = frames.waitFor(2, std::chrono::seconds(60));
    plugin.freeRuntimeAgent(agent);
    plugin.cleanupPlugin();
    json refusals;
    std::ifstream(childReport) >> refusals;
    std::cout << json{{"before", before},
                      {"child", child},
                      {"after", after},
                      {"refusals", refusals}}
                     .dump()
              << std::endl;
    return 0;
}

int LifecycleHost::forkBeforeRuntime() {
    // Nothing of the plug-in has run yet: the child's runtime is its own.
    const int child = inChild([&] {
        const bool complete = round(16, 5);
        plugin.cleanupPlugin();
        return complete ? 0 : 1;
    });
    const bool after = round(16, 5);
    plugin.cleanupPlugin();
    std::cout << json{{"child", child}, {"after", after}}.dump() << std::endl;
    return 0;
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The process's address space in use, in bytes; 0 when it cannot be read.
uint64_t addressSpaceInUse() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) {
            return std::stoull(line.substr(7)) * 1024;
        }
    }
    return 0;
}
#endif

int LifecycleHost::memoryLimit() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers reserve far more address space than any limit leaves.
    std::cout << json{{"skipped", true}}.dump() << std::endl;
    return 0;
#else
    // Every thread of the runtime has run (and allocated) before the limit.
    const bool warmUp = round(16, 5);
    // A model file whose document takes about 100 MiB once parsed (an array of one-element
    // arrays), from 8 MiB of text.
    reliability::SimModelSpec large;
    large.name = "large";
    large.inputs = {{{1, 4, 4, 4}, {0, 0, 0, 0, 0, 0, 0, 1}}};
    large.outputs = {{{1, 4, 4, 4}, {0, 0, 0, 0, 0, 0, 0, 1}, {{"op", "copy"}}}};
    const std::string largePath = reliability::writeSimModel(home / "lifecycle-models", large);
    {
        std::string text = QVTest::fileText(largePath);
        std::string numbers = ",\"padding\":[[0]";
        numbers.reserve(8 << 20);
        while (numbers.size() < (8u << 20)) {
            numbers += ",[0]";
        }
        text.insert(text.rfind('}'), numbers + "]");
        QVTest::writeFile(largePath, text);
    }
    // And a model whose manifest is a large document of its own (within the manifest's size
    // limit), read by the plug-in itself.
    reliability::SimModelSpec largeManifest = large;
    largeManifest.name = "large-manifest";
    const std::string largeManifestPath =
        reliability::writeSimModel(home / "lifecycle-models", largeManifest);
    {
        const fs::path manifest = fs::path(largeManifestPath).parent_path() / "manifest.json";
        std::string text = QVTest::fileText(manifest);
        std::string numbers = ",\"padding\":[[0]";
        while (numbers.size() < (4u << 20) - text.size() - 16) {
            numbers += ",[0]";
        }
        text.insert(text.rfind('}'), numbers + "]");
        QVTest::writeFile(manifest, text);
    }
    rlimit original{};
    ::getrlimit(RLIMIT_AS, &original);
    const rlimit limited{addressSpaceInUse() + (16u << 20), original.rlim_max};
    if (::setrlimit(RLIMIT_AS, &limited) != 0) {
        std::cout << json{{"skipped", true}}.dump() << std::endl;
        return 0;
    }
    // One frame of each, one after the other on unit 0.
    json errors = json::array();
    for (const std::string& path : {largePath, largeManifestPath}) {
        RuntimeAgentIf* agent = plugin.createRuntimeAgent(path.c_str());
        const json none;
        agent->Configure(QV::ModelParamsReadAccess(&none));
        std::mutex mutex;
        std::condition_variable arrived;
        std::string error;
        bool back = false;
        const json params = {{"DEVICE", {{{"DeviceType", "METIS"}, {"DeviceMask", 1}}}}};
        submit(agent, params, false,
               [&](RuntimeAgentIf::TensorContainer&&, RuntimeAgentIf::TaskInfo&& info) {
                   std::lock_guard<std::mutex> guard(mutex);
                   error = info.errorMessage;
                   back = true;
                   arrived.notify_all();
               });
        {
            std::unique_lock<std::mutex> lock(mutex);
            arrived.wait_for(lock, std::chrono::seconds(60), [&] { return back; });
        }
        plugin.freeRuntimeAgent(agent);
        errors.push_back(back ? json(error) : json(nullptr));
    }
    ::setrlimit(RLIMIT_AS, &original);
    const bool after = round(16, 5);
    plugin.cleanupPlugin();
    std::cout << json{{"warmUp", warmUp}, {"errors", errors}, {"after", after}}.dump() << std::endl;
    return 0;
#endif
}

int LifecycleHost::run() {
    const std::string callbackPrefix = "exit-in-callback:";
    if (scenario.rfind(callbackPrefix, 0) == 0) {
        return exitInCallback(scenario.substr(callbackPrefix.size()));
    }
    if (scenario == "exit-with-frames-in-flight") {
        return exitWithFramesInFlight();
    }
    if (scenario == "fork-child-exits") {
        return forkChildExits();
    }
    if (scenario == "fork-child-uses-plugin") {
        return forkChildUsesPlugin();
    }
    if (scenario == "fork-before-runtime") {
        return forkBeforeRuntime();
    }
    if (scenario == "memory-limit") {
        return memoryLimit();
    }
    std::cerr << "unknown scenario " << scenario << "\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::getenv("HOME") == nullptr) {
        std::cerr << "usage: qv_lifecycle_host <scenario> <plug-in file> (with HOME set)\n";
        return 2;
    }
    return LifecycleHost(argv[1], argv[2]).run();
}
