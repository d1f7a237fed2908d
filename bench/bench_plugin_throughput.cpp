// End-to-end throughput of the plug-in on the simulator, through the entry points, beside the
// ideal that the simulated cores allow (cores / device time), and resident memory over a long
// run. Prints each figure and its ratio to the ideal; run without arguments.

#include "bench_host_threads.h"
#include "qv_plugin_exports.h"
#include "qv_runtime_agent_if.h"

#include <nlohmann/json.hpp>

#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

// The plug-in's entry points as function pointers looked up at run time. Taking each type with
// `decltype` from the exports header keeps it in step with the declared signature, and as the
// operand is not evaluated, the benchmark needs no link against the plug-in.
struct EntryPoints {
    decltype(&::createRuntimeAgent) createRuntimeAgent;
    decltype(&::freeRuntimeAgent) freeRuntimeAgent;
    decltype(&::cleanupPlugin) cleanupPlugin;
};

// The library handle is never closed, so the returned pointers stay valid until the process ends.
EntryPoints load() {
    // RTLD_NOW binds every symbol at load, so an unresolved function ends the run here with a
    // message rather than in the middle of a measurement.
    void* handle = dlopen(AXELERA_SIM_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "cannot load the plug-in: %s\n", dlerror());
        std::exit(1);
    }
    return EntryPoints{
        reinterpret_cast<decltype(&::createRuntimeAgent)>(dlsym(handle, "createRuntimeAgent")),
        reinterpret_cast<decltype(&::freeRuntimeAgent)>(dlsym(handle, "freeRuntimeAgent")),
        reinterpret_cast<decltype(&::cleanupPlugin)>(dlsym(handle, "cleanupPlugin"))};
}

// Creates the folder on the first call and returns the same one afterwards; `main` removes it
// before it returns. `mkdtemp` writes the unique name over the X characters, which is why the
// pattern is a mutable string.
std::filesystem::path workFolder() {
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        return std::filesystem::path(pattern);
    }();
    return folder;
}

// Describes `cards` simulated cards, named metis-0:1:0, metis-1:1:0 and so on, and points
// AXSIM_CONFIG at the file. `main` calls this before `cleanupPlugin` and before the next agent is
// created.
void useCards(int cards, double timeScale) {
    json list = json::array();
    for (int i = 0; i < cards; ++i) {
        list.push_back({{"name", "metis-" + std::to_string(i) + ":1:0"}});
    }
    const std::filesystem::path config = workFolder() / "axsim.json";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // environment names it.
    std::ofstream(config) << json{{"cards", list}, {"device_time_scale", timeScale}}.dump();
    setenv("AXSIM_CONFIG", config.c_str(), 1);
}

// A classifier-shaped model (the sample's shapes) or a small one, with the given device time.
std::string writeModel(const std::string& name, bool small, int deviceTimeUs) {
    const std::filesystem::path folder = workFolder() / name;
    std::filesystem::create_directories(folder);
    const json input = small ? json{1, 8, 8, 4} : json{1, 224, 224, 4};
    std::ofstream(folder / "model.axsim")
        << json{{"format", "axsim-model"},
                {"version", 1},
                {"device_time_us", deviceTimeUs},
                {"inputs", {{{"shape", input}}}},
                {"outputs",
                 {{{"shape", {1, 1, 1, 1024}}, {"compute", {{"op", "fill"}, {"value", 1}}}}}}}
               .dump();
    // Padding counts come in pairs, before and after each dimension. The host's 3 channels plus 1
    // give the model's 4, and of the 1024 output values 24 are padding, which leaves 1000.
    std::ofstream(folder / "manifest.json") << json{
        {"n_padded_ch_inputs", {{0, 0, 0, 0, 0, 0, 0, 1}}},
        {"n_padded_ch_outputs", {{0, 0, 0, 0, 0, 0, 0, 24}}},
        {"dequantize_params", {{0.0235, -14}}}}.dump();
    return (folder / "model.axsim").string();
}

// The second field of statm counts resident pages: 2560 pages of 4096 bytes give 10240 KiB. If the
// file cannot be read the result is 0.
long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE) / 1024;
}

// User plus system time of all threads of the process, so a difference of two calls covers the
// host threads, the plug-in and the simulator together.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Failed frames count towards the rate as well, so the figures mean something only when `failed`
// is 0.
struct RunResult {
    double framesPerSecond;
    double cpuMicrosecondsPerFrame;
    size_t failed;
};

// Submits `frames` frames from `hostThreads` threads, keeping at most `window` in flight per
// thread, and waits for every callback.
RunResult run(const EntryPoints& plugin, const std::string& modelPath, size_t frames,
              int hostThreads, size_t hostBytes, std::vector<size_t> hostShape, size_t window) {
    // Creating and configuring the agent comes before the clocks start, so neither is part of the
    // figures.
    QV::RuntimeAgentIf* agent = plugin.createRuntimeAgent(modelPath.c_str());
    const json none;
    agent->Configure(QV::ModelParamsReadAccess(&none));
    const json params = {{"DEVICE", {{{"DeviceType", "METIS"}}}}};
    // One image serves all frames, including those in flight at once. It and `params` must outlive
    // every callback, which holds because `fromHosts` returns only when all frames are back.
    std::vector<uint8_t> image(hostBytes, 100);
    std::atomic<size_t> failed{0};
    const double cpuBefore = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    // Each host thread is a job of its own and numbers its frames from 0.
    QVBench::fromHosts(hostThreads, static_cast<int64_t>(frames), static_cast<int64_t>(window),
                       [&](int64_t host, int64_t frame, auto done) {
                           QV::BasicTensor tensor;
                           tensor.shape = hostShape;
                           tensor.data = image.data();
                           tensor.external = true;
                           tensor.element_count = hostBytes;
                           tensor.element_size = 1;
                           tensor.element_type = &typeid(uint8_t);
                           QV::BasicTensorVector inputs;
                           inputs.push_back(std::move(tensor));
                           QV::RuntimeAgentIf::TaskInfo info;
                           info.job = static_cast<int32_t>(host);
                           // With 4 threads, thread 1 submits frames 1, 5, 9, and the integer
                           // division numbers them 0, 1, 2.
                           info.frame = static_cast<int32_t>(frame / hostThreads);
                           agent->forwardAsync(
                               std::move(inputs), std::move(info),
                               QV::ModelParamsReadAccess(&params),
                               [&failed, done](QV::RuntimeAgentIf::TensorContainer&&,
                                               QV::RuntimeAgentIf::TaskInfo&& result) {
                                   if (!result.errorMessage.empty()) {
                                       failed.fetch_add(1, std::memory_order_relaxed);
                                   }
                                   // Runs for failed frames too, or the thread's `drain` would
                                   // wait for ever. It comes last because `run` may return once
                                   // the final frame is counted out, which ends the life of
                                   // `failed`.
                                   done();
                               });
                       });
    // Read after the last frame is back but before the agent is freed, so the drain counts and the
    // teardown does not.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuBefore;
    plugin.freeRuntimeAgent(agent);
    return RunResult{static_cast<double>(frames) / seconds, cpu * 1e6 / static_cast<double>(frames),
                     failed.load()};
}

}  // namespace

int main(int argc, char** argv) {
    // "--only-wide" runs just the 64-core scenario, shortened (for profiling where its time goes).
    const bool onlyWide = argc > 1 && std::string(argv[1]) == "--only-wide";
    // Line buffering shows each row as soon as its scenario ends, even when the output goes to a
    // pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Set before the plug-in is loaded, so whatever is looked up or written under HOME lands in
    // the temporary folder.
    setenv("HOME", workFolder().c_str(), 1);
    const EntryPoints plugin = load();

    // `goal` is only printed beside the measured ratio; missing it does not change the exit code.
    struct Scenario {
        const char* name;
        int cards;
        bool small;
        int deviceTimeUs;
        size_t frames;
        double goal;
    };
    const Scenario scenarios[] = {
        {"1 card, classifier, 1250 us", 1, false, 1250, 8000, 0.99},
        {"16 cards, small model, 1250 us", 16, true, 1250, 32000, 0.95},
    };
    std::printf("%-34s %10s %10s %8s %6s %14s\n", "scenario", "ideal f/s", "plug-in", "ratio",
                "goal", "CPU us/frame");
    // Taken by value, so that shortening the run below changes a copy and not the constant table.
    for (Scenario scenario : scenarios) {
        if (onlyWide && scenario.cards == 1) {
            continue;
        }
        if (onlyWide) {
            scenario.frames = 4000;
        }
        useCards(scenario.cards, 1.0);
        plugin.cleanupPlugin();
        const std::string model = writeModel(scenario.small ? "small" : "classifier",
                                             scenario.small, scenario.deviceTimeUs);
        const size_t hostBytes = scenario.small ? 8 * 8 * 3 : 224 * 224 * 3;
        const std::vector<size_t> shape =
            scenario.small ? std::vector<size_t>{1, 8, 8, 3} : std::vector<size_t>{1, 224, 224, 3};
        // Four cores per card, each finishing a frame per device time: 4 * 1e6 / 1250 = 3200
        // frames per second for one card, 51200 for 16.
        const double ideal = 4.0 * scenario.cards * 1e6 / scenario.deviceTimeUs;
        // Enough frames in flight to keep every core's two pipeline stages busy.
        const size_t window = static_cast<size_t>(4 * scenario.cards * 3);
        // A tenth of the frames, with the result dropped. The window applies to each of the 4
        // threads, so one card has up to 4 * 12 = 48 frames in flight.
        run(plugin, model, scenario.frames / 10, 4, hostBytes, shape, window);  // warm-up
        const RunResult result = run(plugin, model, scenario.frames, 4, hostBytes, shape, window);
        std::printf("%-34s %10.0f %10.0f %8.3f %6.2f %14.1f%s\n", scenario.name, ideal,
                    result.framesPerSecond, result.framesPerSecond / ideal, scenario.goal,
                    result.cpuMicrosecondsPerFrame, result.failed ? "  (failures!)" : "");
        plugin.cleanupPlugin();
    }

    if (onlyWide) {
        std::filesystem::remove_all(workFolder());
        return 0;
    }
    // Resident memory over a long run with instant device runs.
    useCards(1, 0.0);
    plugin.cleanupPlugin();
    const std::string model = writeModel("memory", false, 1250);
    run(plugin, model, 10000, 4, 224 * 224 * 3, {1, 224, 224, 3}, 12);
    const long after10k = residentKiB();
    // Adds to the 10,000 frames before, making 100,000 in all, with no `cleanupPlugin` in between,
    // so memory kept from frame to frame shows in the ratio. A growth of 100 bytes per frame would
    // add about 8,800 KiB here.
    run(plugin, model, 90000, 4, 224 * 224 * 3, {1, 224, 224, 3}, 12);
    const long after100k = residentKiB();
    std::printf(
        "resident memory: %ld KiB after 10,000 frames, %ld KiB after 100,000 (ratio %.3f)\n",
        after10k, after100k, static_cast<double>(after100k) / static_cast<double>(after10k));
    plugin.cleanupPlugin();
    std::filesystem::remove_all(workFolder());
    return 0;
}
