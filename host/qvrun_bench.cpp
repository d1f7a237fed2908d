// qvrun bench: the plug-in against a direct loop on the vendor library, in one run.

#include "qv_plugin_loader.h"
#include "qv_runtime_agent_if.h"
#include "qv_vendor_loop.h"
#include "qvrun_run_support.h"

#include <algorithm>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <ostream>

namespace QV::Host {
namespace {

/// Where the production plug-in opens the vendor library.
constexpr const char* kVendorLibrary = "/opt/axelera/runtime-1.3.1-1/lib/libaxruntime.so";
constexpr uint64_t kCoresPerCard = 4;

std::string vendorLibraryFor(const BenchOptions& options, const std::string& pluginPath) {
    if (!options.vendorLibrary.empty()) {
        return options.vendorLibrary;
    }
    const std::filesystem::path plugin(pluginPath);
    if (plugin.filename() == "libqv_axelera_sim.so") {
        return (plugin.parent_path() / "axsim" / "libaxruntime.so").string();
    }
    return kVendorLibrary;
}

nlohmann::json latencyJson(double fraction, double rate, const FrameRunReport& report) {
    return {{"fraction_of_direct", fraction},
            {"offered_frames_per_second", rate},
            {"frames_per_second", report.framesPerSecond},
            {"p50_ms", report.latencyP50Ms},
            {"p99_ms", report.latencyP99Ms},
            {"cpu_us_per_frame", report.cpuMicrosecondsPerFrame}};
}

}  // namespace

int runBenchCommand(const BenchOptions& options, const std::atomic<bool>& stop, std::ostream& out) {
    const PluginLibrary plugin(resolvePluginPath(options.run.plugin));
    TraceSession trace(options.run.trace, plugin, options.run.json);
    const std::string vendorLibrary = vendorLibraryFor(options, plugin.path());
    PreparedRun run = prepareRun(options.run, plugin);
    // Enough frames in flight that every core's two pipeline stages stay busy.
    const unsigned window =
        std::max<unsigned>(options.run.inFlight, static_cast<unsigned>(3 * run.units));
    run.settings.inFlightPerThread = window;
    // Like the direct loop's pre-padded buffers: the host copies nothing per frame.
    run.settings.externalInputs = true;

    FrameRunReport throughPlugin;
    std::vector<std::pair<double, FrameRunReport>> latencyRuns;
    VendorLoopReport direct;
    {
        AgentPtr agent = plugin.createAgent(options.run.model);
        agent->Configure(ModelParamsReadAccess{&run.settings.params});
        if (!options.run.json) {
            out << "Benchmark of " << options.run.model << ": " << options.run.frames << " frames, "
                << run.units << " units of " << options.run.deviceType << "\n"
                << std::flush;
        }
        // Warm-up, not measured: every core loads the model on its first frame.
        FrameRunSettings warmUp = run.settings;
        warmUp.frames = static_cast<uint64_t>(4 * std::max(run.units, 1));
        runFrames(trace.agent(*agent), warmUp, stop);

        ProgressDisplay display(options.run.progress, std::cerr);
        throughPlugin = runFrames(trace.agent(*agent), run.settings, stop,
                                  [&](uint64_t done, uint64_t all) { display.update(done, all); });
        display.finish();
        if (stop.load(std::memory_order_acquire)) {
            printRunReport(out, throughPlugin, options.run.stallSeconds);
            return 130;
        }

        direct = runVendorLoop(vendorLibrary, options.run.model, options.run.frames, kCoresPerCard);

        for (const double fraction : options.latencyAt) {
            if (stop.load(std::memory_order_acquire)) {
                break;
            }
            FrameRunSettings paced = run.settings;
            paced.rate = fraction * direct.framesPerSecond;
            // About two seconds of frames, but never more than the measured run had.
            paced.frames = std::clamp<uint64_t>(static_cast<uint64_t>(paced.rate * 2.0), 200,
                                                std::max<uint64_t>(options.run.frames, 200));
            paced.inFlightPerThread = 0;
            latencyRuns.emplace_back(fraction, runFrames(trace.agent(*agent), paced, stop));
        }
    }

    const double ratio =
        direct.framesPerSecond > 0.0 ? throughPlugin.framesPerSecond / direct.framesPerSecond : 0.0;
    if (options.run.json) {
        nlohmann::json document = {{"model", options.run.model},
                                   {"plugin", plugin.path()},
                                   {"vendor_library", vendorLibrary},
                                   {"frames", options.run.frames},
                                   {"through_plugin", reportToJson(throughPlugin, 0)},
                                   {"direct",
                                    {{"cards", direct.cards},
                                     {"threads", direct.threads},
                                     {"frames", direct.frames},
                                     {"failed", direct.failed},
                                     {"wall_seconds", direct.wallSeconds},
                                     {"frames_per_second", direct.framesPerSecond},
                                     {"cpu_us_per_frame", direct.cpuMicrosecondsPerFrame}}},
                                   {"ratio", ratio},
                                   {"latency_at_load", nlohmann::json::array()}};
        for (const auto& [fraction, report] : latencyRuns) {
            document["latency_at_load"].push_back(
                latencyJson(fraction, fraction * direct.framesPerSecond, report));
        }
        out << document.dump(2) << "\n";
    } else {
        const auto flags = out.flags();
        out << std::fixed << std::setprecision(1);
        out << "Through the plug-in:  " << throughPlugin.framesPerSecond << " frames/s ("
            << throughPlugin.succeeded << " succeeded, " << throughPlugin.failed
            << " failed; latency p50 " << std::setprecision(3) << throughPlugin.latencyP50Ms
            << " ms, p99 " << throughPlugin.latencyP99Ms << " ms; " << std::setprecision(1)
            << throughPlugin.cpuMicrosecondsPerFrame << " us CPU per frame)\n";
        out << "Direct vendor loop:   " << direct.framesPerSecond << " frames/s (" << direct.threads
            << " threads on " << direct.cards << " cards, pre-padded buffers, " << direct.failed
            << " failed; " << direct.cpuMicrosecondsPerFrame << " us CPU per frame)\n";
        out << "Ratio plug-in/direct: " << std::setprecision(4) << ratio << "\n";
        for (const auto& [fraction, report] : latencyRuns) {
            out << "At " << std::setprecision(0) << fraction * 100 << "% of the direct rate ("
                << std::setprecision(1) << fraction * direct.framesPerSecond
                << " frames/s offered): latency p50 " << std::setprecision(3) << report.latencyP50Ms
                << " ms, p99 " << report.latencyP99Ms << " ms, " << std::setprecision(1)
                << report.cpuMicrosecondsPerFrame << " us CPU per frame\n";
        }
        out.flags(flags);
    }
    trace.finish(options.run.json ? std::cerr : out);
    return throughPlugin.failed == 0 && throughPlugin.missing == 0 && direct.failed == 0
               ? kExitSuccess
               : kExitFailure;
}

}  // namespace QV::Host
