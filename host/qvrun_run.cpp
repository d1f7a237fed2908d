// qvrun run: frames through the plug-in as a host submits them, and the report.

#include "qv_host_file.h"
#include "qv_plugin_loader.h"
#include "qv_runtime_agent_if.h"
#include "qvrun_run_support.h"

#include <iostream>
#include <memory>

namespace QV::Host {
namespace {

/// Scores in the JSON report of a classifier whose outputs the host cannot check.
constexpr size_t kTopScores = 5;

/// The header of the run, for a person.
void printHeader(std::ostream& out, const RunOptions& options, const PreparedRun& run,
                 const std::string& pluginPath) {
    const FrameRunSettings& settings = run.settings;
    out << "Model " << options.model << " through " << pluginPath << "\n"
        << "  input " << formatTensorShape(settings.inputShapes[0]) << " from "
        << run.inputDescription << "; " << counted(settings.threads, "host thread") << ", ";
    if (settings.frames > 0) {
        out << counted(settings.frames, "frame");
    }
    if (settings.durationSeconds > 0.0) {
        out << (settings.frames > 0 ? " or " : "") << settings.durationSeconds << " s";
    }
    out << ", device type " << options.deviceType << " (" << counted(run.units, "unit") << ")\n";
    out << "  frames in flight: " << inFlightText(settings.inFlightPerThread) << " per host thread";
    if (settings.inFlightPerThread != kUnlimited) {
        out << " (" << uint64_t{settings.inFlightPerThread} * settings.threads << " in total)";
    }
    if (settings.rate > 0.0) {
        out << "; offered rate " << settings.rate << " frames/s";
    }
    if (settings.warmupFrames > 0) {
        out << "; warm-up " << counted(settings.warmupFrames, "frame");
    } else if (settings.warmupSeconds > 0.0) {
        out << "; warm-up " << settings.warmupSeconds << " s";
    }
    out << "\n";
    if (run.deviceTimeMs) {
        out << "  device time " << *run.deviceTimeMs << " ms per frame (the model file's); ideal "
            << idealRate(run.units, run.deviceTimeMs) << " frames/s on "
            << counted(run.units, "unit") << "\n";
    }
    if (options.eagerBatchSize && *options.eagerBatchSize > kEagerBatchCap) {
        out << "  eager batch size " << eagerBatchInForce(options.eagerBatchSize) << " ("
            << *options.eagerBatchSize << " asked for; the plug-in caps it at " << kEagerBatchCap
            << ")\n";
    }
    out << std::flush;
}

}  // namespace

int runRunCommand(const RunOptions& options, const std::atomic<bool>& stop, std::ostream& out) {
    if (options.inFlight.size() > 1 || options.rates.size() > 1 || options.cards.size() > 1) {
        throw UsageError("lists of --in-flight, --rate or --cards values are for qvrun bench");
    }
    // What is written at the end is checked before the first frame, so that no run is wasted.
    if (!options.reportPath.empty()) {
        checkOutputFile("the report file", options.reportPath);
    }
    const PluginLibrary plugin(resolvePluginPath(options.plugin));
    TraceSession trace(options.trace, plugin, options.json);
    std::unique_ptr<SimulatedCards> cards;
    nlohmann::json simulatorConfig = nullptr;
    if (!options.cards.empty()) {
        cards = std::make_unique<SimulatedCards>(plugin.path());
        simulatorConfig = cards->use(options.cards[0]);
    }
    PreparedRun run = prepareRun(options, plugin, kRunFrames);
    run.settings.inFlightPerThread = options.inFlight.empty() ? kRunInFlight : options.inFlight[0];
    run.settings.rate = options.rates.empty() ? 0.0 : options.rates[0];

    nlohmann::json document = {{"model", options.model},
                               {"plugin", plugin.path()},
                               {"input", run.inputDescription},
                               {"threads", options.threads},
                               {"settings", settingsJson(options, run, plugin.path())}};
    document["settings"]["simulator_config"] = simulatorConfig;
    document.update(environmentJson(plugin, options.deviceType));
    const auto emit = [&](const nlohmann::json& result) {
        if (options.json) {
            out << result.dump(2) << "\n";
        }
        if (!options.reportPath.empty()) {
            writeReportFile(options.reportPath, result);
        }
    };

    FrameRunReport report;
    {
        AgentPtr agent = plugin.createAgent(options.model);
        agent->Configure(ModelParamsReadAccess{&run.settings.params});
        if (!options.json) {
            printHeader(out, options, run, plugin.path());
        }
        try {
            probeModel(trace.agent(*agent), run, options.model);
        } catch (const ProbeFailure& failure) {
            document["error"] = {{"message", failure.fullText()}, {"line", failure.what()}};
            emit(document);
            if (options.verbose) {
                throw std::runtime_error(std::string(failure.what()) + "\n" + failure.fullText());
            }
            throw;
        }
        ProgressDisplay display(options.progress, std::cerr);
        report = runFrames(
            trace.agent(*agent), run.settings, stop,
            [&](uint64_t completed, uint64_t requested) { display.update(completed, requested); });
        display.finish();
        // The agent goes only now that every frame has come back (or the run gave up on it).
    }
    document.update(reportToJson(report, kTopScores));
    if (!options.json) {
        printRunReport(out, report, options, run);
    }
    emit(document);
    trace.finish(options.json ? std::cerr : out);
    if (report.interrupted) {
        return kExitInterrupted;
    }
    return report.failed == 0 && report.missing == 0 && report.warmupFailed == 0 &&
                   report.outputsVerified == report.outputsChecked
               ? kExitSuccess
               : kExitFailure;
}

}  // namespace QV::Host
