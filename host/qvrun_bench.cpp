// qvrun bench: the plug-in against a direct loop on the vendor library, in one run; over several
// card counts, or over in-flight depths and offered rates, one table. The steps of the
// measurement; what it prints and writes is in qvrun_bench_report.cpp.

#include "qv_plugin_loader.h"
#include "qv_runtime_agent_if.h"
#include "qv_vendor_loop.h"
#include "qvrun_bench_report.h"
#include "qvrun_bench_setup.h"
#include "qvrun_run_report.h"
#include "qvrun_run_setup.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <ostream>

namespace QV::Host {
namespace {

/// The units the status document of `deviceType` marks "InRotation": false; none when the
/// plug-in gives no such document.
std::vector<int64_t> unitsOutOfRotation(const PluginLibrary& plugin,
                                        const std::string& deviceType) {
    std::vector<int64_t> out;
    try {
        const nlohmann::json status = nlohmann::json::parse(plugin.deviceStatus(deviceType).view());
        for (const nlohmann::json& unit : status) {
            // A const JSON object may not be indexed by a key it lacks, so each `contains` must
            // come before its lookup. Only the JSON value false counts as out of rotation: a unit
            // without the key, or one whose "@Index" is not an integer, is passed over.
            if (unit.is_object() && unit.contains("InRotation") && unit["InRotation"] == false &&
                unit.contains("@Index") && unit["@Index"].is_number_integer()) {
                out.push_back(unit["@Index"].get<int64_t>());
            }
        }
    } catch (const std::exception&) {
        // A plug-in without a status of that form has no rotation to show.
    }
    return out;
}

// Feeds a prepared run's units and threads to the shared rule. The qualified name is needed,
// because this overload hides the one in `QV::Host` from an unqualified call.
unsigned defaultWindow(const PreparedRun& run) {
    return QV::Host::defaultWindow(run.units, run.settings.threads);
}

// Holds what the steps of one bench share: the loaded plug-in, the vendor library's path and the
// trace session. `run` drives either `sweep` once or `measure` once per card count, and both put
// `directLoop` after the plug-in's runs because it takes its size from them.
class Bench {
  public:
    // Members are initialised in the order of their declaration, not of this list: `plugin` must
    // stay declared before `vendorLibrary` and `trace`, which both use it. The options, the stop
    // flag and the stream are held by reference and must outlive the bench.
    Bench(const BenchOptions& benchOptions, const std::atomic<bool>& stopFlag, std::ostream& output)
        : options(benchOptions),
          stop(stopFlag),
          out(output),
          plugin(resolvePluginPath(benchOptions.run.plugin)),
          vendorLibrary(vendorLibraryFor(benchOptions, plugin.path())),
          trace(benchOptions.run.trace, plugin, benchOptions.run.json) {}

    int run();

  private:
    /// Builds the run for the plug-in's current cards, with the bench's window, rate, warm-up and
    /// external inputs; no output checks (they would add their cost to the plug-in's CPU time).
    PreparedRun prepare(unsigned perThread, double rate) const;
    BenchPoint measure(unsigned cards, nlohmann::json& document);
    VendorLoopReport directLoop(BenchPoint& point) const;
    std::vector<SweepRow> sweep(BenchPoint& point, nlohmann::json& document);
    void emit(const nlohmann::json& document) const { emitReport(options.run, out, document); }
    nlohmann::json baseDocument(const PreparedRun& prepared) const {
        return benchDocument(options, prepared, plugin, vendorLibrary);
    }

    const BenchOptions& options;
    const std::atomic<bool>& stop;
    std::ostream& out;
    PluginLibrary plugin;
    std::string vendorLibrary;
    /// Built right after the plug-in is loaded, before any other call into it.
    TraceSession trace;
};

PreparedRun Bench::prepare(unsigned perThread, double rate) const {
    PreparedRun prepared = prepareRun(options.run, plugin, kBenchFrames);
    FrameRunSettings& settings = prepared.settings;
    settings.inFlightPerThread = perThread;
    settings.rate = rate;
    // Like the direct loop's pre-padded buffers: the host copies nothing per frame.
    settings.externalInputs = true;
    settings.expectedOutputs.clear();
    // The default warm-up applies only when neither a count nor a time was asked for. It grows
    // with the number of units, and a unit count of 0 is taken as 1 so that the warm-up is not
    // empty.
    if (settings.warmupFrames == 0 && settings.warmupSeconds == 0.0) {
        settings.warmupFrames = kWarmupPerUnit * static_cast<uint64_t>(std::max(prepared.units, 1));
    }
    return prepared;
}

// Gives the vendor library the same load the plug-in had, so `point.run` and `point.plugin` must
// be filled in before the call. The number of runs is what the plug-in run submitted, at least 1,
// and the threads stand in for the frames in flight.
VendorLoopReport Bench::directLoop(BenchPoint& point) const {
    const uint64_t cores = static_cast<uint64_t>(std::max(point.run.units, 1));
    const uint64_t frames = std::max<uint64_t>(point.plugin.submitted, 1);
    const uint64_t inFlight = totalInFlight(point.run.settings, frames);
    // Rounds up, so that the direct loop has no fewer runs in flight than the plug-in unless the
    // cap cuts in: 10 in flight on 4 cores gives (10 + 3) / 4 = 3 threads per core.
    const uint64_t perCore = (inFlight + cores - 1) / cores;
    point.directPerCore = std::clamp<uint64_t>(perCore, 1, kDirectThreadsPerCoreCap);
    // Compares the count before clamping, so the report can tell a capped loop from one that
    // needed exactly the cap.
    point.directCapped = perCore > kDirectThreadsPerCoreCap;
    return runVendorLoop(vendorLibrary, options.run.model, frames, kCoresPerCard,
                         point.directPerCore);
}

// Measures one card count: the plug-in's run, then the direct loop, then the paced latency runs,
// whose rates come from the direct loop's result. A stop during the plug-in's run leaves the
// direct, ratio and latency fields at their defaults.
BenchPoint Bench::measure(unsigned cards, nlohmann::json& document) {
    BenchPoint point;
    point.cards = cards;
    // The first preparation only supplies the units and threads from which the default window is
    // computed; the run itself is prepared again below with that window.
    const PreparedRun sizing = prepareRun(options.run, plugin, kBenchFrames);
    const unsigned perThread =
        options.run.inFlight.empty() ? defaultWindow(sizing) : options.run.inFlight[0];
    point.run = prepare(perThread, options.run.rates.empty() ? 0.0 : options.run.rates[0]);
    // A null document marks one not yet begun. The base has to be in place before `probeModel` is
    // given the document.
    if (document.is_null()) {
        document = baseDocument(point.run);
    }
    AgentPtr agent = configuredAgent(plugin, options.run.model, point.run.settings.params);
    probeModel(trace.agent(*agent), point.run, options.run.model, options.run, out, document);
    point.plugin = runFramesShowingProgress(trace.agent(*agent), point.run.settings, stop,
                                            options.run.progress);
    // Read after the plug-in's frames, so that units which left rotation during the run are
    // included.
    point.unitsOutOfRotation = unitsOutOfRotation(plugin, options.run.deviceType);
    if (stop.load(std::memory_order_acquire)) {
        return point;
    }
    point.direct = directLoop(point);
    point.ratio = point.direct.framesPerSecond > 0.0
                      ? point.plugin.framesPerSecond / point.direct.framesPerSecond
                      : 0.0;
    for (const double fraction : options.latencyAt) {
        if (stop.load(std::memory_order_acquire)) {
            break;
        }
        FrameRunSettings paced = point.run.settings;
        // With a direct loop of 1000 frames per second, a fraction of 0.5 gives a rate of 500 and
        // 1000 frames. At a rate of 50 the 100 frames are raised to 200. The upper bound is itself
        // kept at 200 or more, since `std::clamp` requires that its bounds not cross.
        paced.rate = fraction * point.direct.framesPerSecond;
        // About two seconds of frames, but never more than the measured run had.
        paced.frames = std::clamp<uint64_t>(static_cast<uint64_t>(paced.rate * 2.0), 200,
                                            std::max<uint64_t>(point.plugin.submitted, 200));
        paced.durationSeconds = 0.0;
        paced.warmupFrames = 0;
        paced.warmupSeconds = 0.0;
        // Lifts the window copied from the measured run, leaving the rate to pace the submissions.
        paced.inFlightPerThread = kUnlimited;
        point.latency.push_back(
            {fraction, paced.rate, runFrames(trace.agent(*agent), paced, stop)});
    }
    return point;
}

// Runs every pair of window and rate on one agent, with the rate varying fastest: windows 1 and 4
// with rates 0 and 100 give (1, 0), (1, 100), (4, 0), (4, 100). An empty list counts as one
// default value.
std::vector<SweepRow> Bench::sweep(BenchPoint& point, nlohmann::json& document) {
    const std::vector<unsigned> windows = options.run.inFlight.empty()
                                              ? std::vector<unsigned>{defaultWindow(point.run)}
                                              : options.run.inFlight;
    const std::vector<double> rates =
        options.run.rates.empty() ? std::vector<double>{0.0} : options.run.rates;
    document = baseDocument(point.run);
    AgentPtr agent = configuredAgent(plugin, options.run.model, point.run.settings.params);
    probeModel(trace.agent(*agent), point.run, options.run.model, options.run, out, document);
    // Warm every core once; the points after it run on warm cores.
    FrameRunSettings warm = point.run.settings;
    // A warm-up given in seconds becomes the duration, with a frame count of 0; otherwise the
    // count is used, at least 1. The warm-up fields are then cleared, as this run is itself the
    // warm-up, and its report is dropped.
    warm.frames = warm.warmupSeconds > 0.0 ? 0 : std::max<uint64_t>(warm.warmupFrames, 1);
    warm.durationSeconds = warm.warmupSeconds;
    warm.warmupFrames = 0;
    warm.warmupSeconds = 0.0;
    runFrames(trace.agent(*agent), warm, stop);

    std::vector<SweepRow> rows;
    ProgressDisplay display(options.run.progress, std::cerr);
    for (const unsigned window : windows) {
        for (const double rate : rates) {
            // A stop returns the rows measured so far, perhaps none, and skips the direct loop.
            // The caller must therefore not count on a first row or on direct figures.
            if (stop.load(std::memory_order_acquire)) {
                return rows;
            }
            FrameRunSettings settings = point.run.settings;
            settings.inFlightPerThread = window;
            settings.rate = rate;
            settings.warmupFrames = 0;
            settings.warmupSeconds = 0.0;
            rows.push_back({window, rate,
                            runFrames(trace.agent(*agent), settings, stop,
                                      [&](uint64_t d, uint64_t a) { display.update(d, a); })});
            display.finish();
        }
    }
    // At least one row exists here, since both lists are non-empty and a stop before the first row
    // has already returned. The first row's submitted count sets the direct loop's runs, while its
    // threads follow from the window in `point.run`.
    point.plugin = rows.front().report;
    point.unitsOutOfRotation = unitsOutOfRotation(plugin, options.run.deviceType);
    point.direct = directLoop(point);
    return rows;
}

// Checks the options and the vendor library, measures each card count or the one sweep, then
// writes the report and closes the trace. The exit code puts an interruption before failed frames.
int Bench::run() {
    const RunOptions& runOptions = options.run;
    const bool sweeping = runOptions.inFlight.size() > 1 || runOptions.rates.size() > 1;
    if (sweeping && runOptions.cards.size() > 1) {
        throw UsageError("a sweep of --cards cannot be combined with one of --in-flight or --rate");
    }
    std::unique_ptr<SimulatedCards> simulated;
    if (!runOptions.cards.empty()) {
        simulated = std::make_unique<SimulatedCards>(plugin.path());
        if (options.loadTimeScale) {
            simulated->setLoadTimeScale(*options.loadTimeScale);
        }
    }
    // What the end needs is checked before the first frame, so that no run is wasted.
    checkReportFile(runOptions);
    checkVendorLibrary(vendorLibrary);
    // Without a card list the loop makes a single pass with the value 0, which never reaches the
    // simulator because `simulated` is then null.
    const std::vector<unsigned> cardCounts =
        runOptions.cards.empty() ? std::vector<unsigned>{0} : runOptions.cards;
    const bool table = cardCounts.size() > 1;

    nlohmann::json document;
    std::vector<BenchPoint> points;
    bool failed = false;
    for (const unsigned cards : cardCounts) {
        if (stop.load(std::memory_order_acquire)) {
            break;
        }
        nlohmann::json simulatorConfig = nullptr;
        if (simulated) {
            if (!points.empty()) {
                // A new runtime discovers the new cards.
                plugin.cleanup();
            }
            // Must come before the run is prepared, which sizes it for the plug-in's current
            // cards.
            simulatorConfig = simulated->use(cards);
        }
        if (!runOptions.json) {
            printBenchHeading(out, runOptions.model, cards);
        }
        if (sweeping) {
            BenchPoint point;
            point.cards = cards;
            const PreparedRun sizing = prepareRun(runOptions, plugin, kBenchFrames);
            // The window and rate here are placeholders for the rows, which set their own, but the
            // direct loop's thread count is derived from them.
            point.run = prepare(defaultWindow(sizing), 0.0);
            if (!runOptions.json) {
                printBenchSize(out, 0, point.run.units, runOptions.deviceType);
            }
            const std::vector<SweepRow> rows = sweep(point, document);
            point.simulatorConfig = simulatorConfig;
            for (const SweepRow& row : rows) {
                failed = failed || failedAny(row.report);
            }
            document["sweep"] = sweepJson(rows);
            document["direct"] = directJson(point);
            document["simulator_config"] = simulatorConfig;
            if (!runOptions.json) {
                printSweepTable(out, point, rows);
            }
            failed = failed || point.direct.failed > 0;
            // One pass is enough, as a sweep over several card counts was refused above. Leaving
            // the loop still reaches the common end, so an interrupted sweep writes the rows it
            // has.
            break;
        }
        if (!runOptions.json) {
            const PreparedRun sizing = prepareRun(runOptions, plugin, kBenchFrames);
            printBenchSize(out, sizing.settings.frames, sizing.units, runOptions.deviceType);
        }
        nlohmann::json pointDocument = table ? nlohmann::json() : nlohmann::json(nullptr);
        // With several card counts each point starts from its own null document, and only its
        // `pointJson` joins the report; a single point is merged into the report itself.
        nlohmann::json& target = table ? pointDocument : document;
        if (table && document.is_null()) {
            document = nullptr;
        }
        BenchPoint point = measure(cards, target);
        point.simulatorConfig = simulatorConfig;
        failed = failed || failedAny(point.plugin) || point.direct.failed > 0;
        // The direct loop may not have run, so the interrupted document carries the plug-in's
        // figures alone, without a ratio.
        if (stop.load(std::memory_order_acquire)) {
            if (runOptions.json || !runOptions.reportPath.empty()) {
                nlohmann::json interrupted = baseDocument(point.run);
                interrupted["through_plugin"] = reportToJson(point.plugin, 0);
                interrupted["interrupted"] = true;
                emit(interrupted);
            }
            if (!runOptions.json) {
                printRunReport(out, point.plugin, runOptions, point.run);
            }
            return kExitInterrupted;
        }
        if (table) {
            // The first finished point supplies the base fields for the whole table; later points
            // are only appended.
            if (document.is_null()) {
                document = baseDocument(point.run);
                document["points"] = nlohmann::json::array();
            }
            document["points"].push_back(pointJson(point));
        } else {
            document.update(pointJson(point));
            if (!runOptions.json) {
                printPoint(out, point);
            }
        }
        // Moved last, once the point has been reported. A non-empty list also tells the next pass
        // to clean up the plug-in's runtime.
        points.push_back(std::move(point));
    }
    if (table && !runOptions.json && !points.empty()) {
        printCardTable(out, points, options.latencyAt);
    }
    emit(document);
    // In JSON mode the trace's message goes to the error stream, so that it does not mix with the
    // document on `out`.
    trace.finish(runOptions.json ? std::cerr : out);
    if (stop.load(std::memory_order_acquire)) {
        return kExitInterrupted;
    }
    return failed ? kExitFailure : kExitSuccess;
}

}  // namespace

int runBenchCommand(const BenchOptions& options, const std::atomic<bool>& stop, std::ostream& out) {
    if (options.severalModels()) {
        return runMixedBenchCommand(options, stop, out);
    }
    Bench bench(options, stop, out);
    return bench.run();
}

}  // namespace QV::Host
