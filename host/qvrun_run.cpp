// qvrun run: frames through the plug-in as a host submits them, and the report.

#include "qv_plugin_loader.h"
#include "qv_runtime_agent_if.h"
#include "qvrun_run_report.h"
#include "qvrun_run_setup.h"

#include <iostream>
#include <memory>

namespace QV::Host {

int runRunCommand(const RunOptions& options, const std::atomic<bool>& stop, std::ostream& out) {
    if (options.inFlight.size() > 1 || options.rates.size() > 1 || options.cards.size() > 1) {
        throw UsageError("lists of --in-flight, --rate or --cards values are for qvrun bench");
    }
    // What is written at the end is checked before the first frame, so that no run is wasted.
    checkReportFile(options);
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

    nlohmann::json document = reportDocument(options, run, plugin);
    document["input"] = run.inputDescription;
    document["threads"] = options.threads;
    document["settings"]["simulator_config"] = simulatorConfig;

    FrameRunReport report;
    {
        AgentPtr agent = configuredAgent(plugin, options.model, run.settings.params);
        if (!options.json) {
            printRunHeader(out, options, run, plugin.path());
        }
        probeModel(trace.agent(*agent), run, options.model, options, out, document);
        report =
            runFramesShowingProgress(trace.agent(*agent), run.settings, stop, options.progress);
        // The agent goes only now that every frame has come back (or the run gave up on it).
    }
    document.update(reportToJson(report, kTopScores));
    if (!options.json) {
        printRunReport(out, report, options, run);
    }
    emitReport(options, out, document);
    trace.finish(options.json ? std::cerr : out);
    if (report.interrupted) {
        return kExitInterrupted;
    }
    return !failedAny(report) && report.outputsVerified == report.outputsChecked ? kExitSuccess
                                                                                 : kExitFailure;
}

}  // namespace QV::Host
