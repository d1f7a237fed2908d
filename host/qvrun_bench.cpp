// qvrun bench: the plug-in against a direct loop on the vendor library, in one run; over several
// card counts, or over in-flight depths and offered rates, one table.

#include "axelera_card_layout.h"
#include "qv_host_file.h"
#include "qv_plugin_loader.h"
#include "qv_runtime_agent_if.h"
#include "qv_vendor_loop.h"
#include "qvrun_bench_support.h"
#include "qvrun_run_support.h"

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <memory>
#include <ostream>
#include <sstream>

namespace QV::Host {
namespace {

struct LatencyPoint {
    double fraction = 0.0;
    double offered = 0.0;
    FrameRunReport report;
};

/// One measurement: the plug-in at full speed, the direct loop, latency at fractions of it.
struct BenchPoint {
    unsigned cards = 0;  ///< 0: the simulator's own configuration
    PreparedRun run;
    FrameRunReport plugin;
    VendorLoopReport direct;
    uint64_t directPerCore = 1;
    bool directCapped = false;
    double ratio = 0.0;
    std::vector<LatencyPoint> latency;
    nlohmann::json simulatorConfig = nullptr;
    /// Units the plug-in had taken out of rotation once its frames were done (their devices
    /// kept failing while others served their frames).
    std::vector<int64_t> unitsOutOfRotation;
};

/// The units the status document of `deviceType` marks "InRotation": false; none when the
/// plug-in gives no such document.
std::vector<int64_t> unitsOutOfRotation(const PluginLibrary& plugin,
                                        const std::string& deviceType) {
    std::vector<int64_t> out;
    try {
        const nlohmann::json status = nlohmann::json::parse(plugin.deviceStatus(deviceType).view());
        for (const nlohmann::json& unit : status) {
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

/// One row of an in-flight or rate sweep.
struct SweepRow {
    unsigned perThread = 0;
    double rate = 0.0;
    FrameRunReport report;
};

unsigned defaultWindow(const PreparedRun& run) {
    const uint64_t total =
        uint64_t{kInFlightPerCore} * static_cast<uint64_t>(std::max(run.units, 1));
    return static_cast<unsigned>((total + run.settings.threads - 1) / run.settings.threads);
}

uint64_t totalInFlight(const FrameRunSettings& settings, uint64_t frames) {
    return settings.inFlightPerThread == kUnlimited
               ? frames
               : uint64_t{settings.inFlightPerThread} * settings.threads;
}

nlohmann::json directJson(const BenchPoint& point) {
    const VendorLoopReport& direct = point.direct;
    return {{"cards", direct.cards},
            {"cores", direct.cores},
            {"threads", direct.threads},
            {"threads_per_core", point.directPerCore},
            {"threads_per_core_capped", point.directCapped},
            {"frames", direct.frames},
            {"failed", direct.failed},
            {"wall_seconds", direct.wallSeconds},
            {"frames_per_second", direct.framesPerSecond},
            {"cpu_us_per_frame", direct.cpuMicrosecondsPerFrame}};
}

nlohmann::json pointJson(const BenchPoint& point) {
    const FrameRunSettings& settings = point.run.settings;
    nlohmann::json latency = nlohmann::json::array();
    for (const LatencyPoint& paced : point.latency) {
        nlohmann::json entry = {{"fraction_of_direct", paced.fraction},
                                {"offered_frames_per_second", paced.offered},
                                {"frames_per_second", paced.report.framesPerSecond},
                                {"p50_ms", paced.report.latency.p50Ms},
                                {"p99_ms", paced.report.latency.p99Ms},
                                {"latency_ms", latencyToJson(paced.report.latency)},
                                {"cpu_us_per_frame", paced.report.cpuMicrosecondsPerFrame}};
        if (point.run.deviceTimeMs) {
            entry["p50_over_device_time_ms"] = paced.report.latency.p50Ms - *point.run.deviceTimeMs;
            entry["p99_over_device_time_ms"] = paced.report.latency.p99Ms - *point.run.deviceTimeMs;
        }
        latency.push_back(entry);
    }
    return {
        {"cards", point.cards > 0 ? nlohmann::json(point.cards) : nullptr},
        {"units", point.run.units},
        {"in_flight_per_thread", inFlightJson(settings.inFlightPerThread)},
        {"in_flight_total", inFlightTotalJson(settings.inFlightPerThread, settings.threads)},
        {"device_time_ms",
         point.run.deviceTimeMs ? nlohmann::json(*point.run.deviceTimeMs) : nullptr},
        {"ideal_frames_per_second",
         point.run.deviceTimeMs ? nlohmann::json(idealRate(point.run.units, point.run.deviceTimeMs))
                                : nullptr},
        {"through_plugin", reportToJson(point.plugin, 0)},
        {"direct", directJson(point)},
        {"ratio", point.ratio},
        {"latency_at_load", latency},
        {"units_out_of_rotation", point.unitsOutOfRotation},
        {"simulator_config", point.simulatorConfig}};
}

class Bench {
  public:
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
    /// Probes the model; on failure the report (if any) gets the error, and it is thrown.
    void probe(RuntimeAgentIf& agent, const PreparedRun& prepared, nlohmann::json& document);
    BenchPoint measure(unsigned cards, nlohmann::json& document);
    VendorLoopReport directLoop(BenchPoint& point) const;
    std::vector<SweepRow> sweep(BenchPoint& point, nlohmann::json& document);
    void printPoint(const BenchPoint& point) const;
    void printCardTable(const std::vector<BenchPoint>& points) const;
    void printSweepTable(const BenchPoint& point, const std::vector<SweepRow>& rows) const;
    void emit(const nlohmann::json& document) const;
    nlohmann::json baseDocument(const PreparedRun& prepared) const;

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
    if (settings.warmupFrames == 0 && settings.warmupSeconds == 0.0) {
        settings.warmupFrames = kWarmupPerUnit * static_cast<uint64_t>(std::max(prepared.units, 1));
    }
    return prepared;
}

nlohmann::json Bench::baseDocument(const PreparedRun& prepared) const {
    nlohmann::json document = {{"model", options.run.model},
                               {"plugin", plugin.path()},
                               {"vendor_library", vendorLibrary},
                               {"frames", prepared.settings.frames},
                               {"settings", settingsJson(options.run, prepared, plugin.path())}};
    document["settings"]["latency_at"] = options.latencyAt;
    document["settings"]["vendor_library"] = vendorLibrary;
    document.update(environmentJson(plugin, options.run.deviceType));
    return document;
}

void Bench::emit(const nlohmann::json& document) const {
    if (options.run.json) {
        out << document.dump(2) << "\n";
    }
    if (!options.run.reportPath.empty()) {
        writeReportFile(options.run.reportPath, document);
    }
}

void Bench::probe(RuntimeAgentIf& agent, const PreparedRun& prepared, nlohmann::json& document) {
    probeBenchModel(agent, prepared, options.run.model, options.run.verbose, document,
                    [this](const nlohmann::json& report) { emit(report); });
}

VendorLoopReport Bench::directLoop(BenchPoint& point) const {
    const uint64_t cores = static_cast<uint64_t>(std::max(point.run.units, 1));
    const uint64_t frames = std::max<uint64_t>(point.plugin.submitted, 1);
    const uint64_t inFlight = totalInFlight(point.run.settings, frames);
    const uint64_t perCore = (inFlight + cores - 1) / cores;
    point.directPerCore = std::clamp<uint64_t>(perCore, 1, kDirectThreadsPerCoreCap);
    point.directCapped = perCore > kDirectThreadsPerCoreCap;
    return runVendorLoop(vendorLibrary, options.run.model, frames, kCoresPerCard,
                         point.directPerCore);
}

BenchPoint Bench::measure(unsigned cards, nlohmann::json& document) {
    BenchPoint point;
    point.cards = cards;
    const PreparedRun sizing = prepareRun(options.run, plugin, kBenchFrames);
    const unsigned perThread =
        options.run.inFlight.empty() ? defaultWindow(sizing) : options.run.inFlight[0];
    point.run = prepare(perThread, options.run.rates.empty() ? 0.0 : options.run.rates[0]);
    if (document.is_null()) {
        document = baseDocument(point.run);
    }
    AgentPtr agent = plugin.createAgent(options.run.model);
    agent->Configure(ModelParamsReadAccess{&point.run.settings.params});
    probe(trace.agent(*agent), point.run, document);
    ProgressDisplay display(options.run.progress, std::cerr);
    point.plugin = runFrames(trace.agent(*agent), point.run.settings, stop,
                             [&](uint64_t done, uint64_t all) { display.update(done, all); });
    display.finish();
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
        paced.rate = fraction * point.direct.framesPerSecond;
        // About two seconds of frames, but never more than the measured run had.
        paced.frames = std::clamp<uint64_t>(static_cast<uint64_t>(paced.rate * 2.0), 200,
                                            std::max<uint64_t>(point.plugin.submitted, 200));
        paced.durationSeconds = 0.0;
        paced.warmupFrames = 0;
        paced.warmupSeconds = 0.0;
        paced.inFlightPerThread = kUnlimited;
        point.latency.push_back(
            {fraction, paced.rate, runFrames(trace.agent(*agent), paced, stop)});
    }
    return point;
}

std::vector<SweepRow> Bench::sweep(BenchPoint& point, nlohmann::json& document) {
    const std::vector<unsigned> windows = options.run.inFlight.empty()
                                              ? std::vector<unsigned>{defaultWindow(point.run)}
                                              : options.run.inFlight;
    const std::vector<double> rates =
        options.run.rates.empty() ? std::vector<double>{0.0} : options.run.rates;
    document = baseDocument(point.run);
    AgentPtr agent = plugin.createAgent(options.run.model);
    agent->Configure(ModelParamsReadAccess{&point.run.settings.params});
    probe(trace.agent(*agent), point.run, document);
    // Warm every core once; the points after it run on warm cores.
    FrameRunSettings warm = point.run.settings;
    warm.frames = warm.warmupSeconds > 0.0 ? 0 : std::max<uint64_t>(warm.warmupFrames, 1);
    warm.durationSeconds = warm.warmupSeconds;
    warm.warmupFrames = 0;
    warm.warmupSeconds = 0.0;
    runFrames(trace.agent(*agent), warm, stop);

    std::vector<SweepRow> rows;
    ProgressDisplay display(options.run.progress, std::cerr);
    for (const unsigned window : windows) {
        for (const double rate : rates) {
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
    point.plugin = rows.front().report;
    point.unitsOutOfRotation = unitsOutOfRotation(plugin, options.run.deviceType);
    point.direct = directLoop(point);
    return rows;
}

void Bench::printPoint(const BenchPoint& point) const {
    const FrameRunReport& plugged = point.plugin;
    const VendorLoopReport& direct = point.direct;
    const auto flags = out.flags();
    out << std::fixed << std::setprecision(1);
    out << "Through the plug-in:  " << plugged.framesPerSecond << " frames/s (" << plugged.succeeded
        << " succeeded, " << plugged.failed << " failed; latency p50 " << std::setprecision(3)
        << plugged.latency.p50Ms << " ms, p99 " << plugged.latency.p99Ms << " ms; "
        << std::setprecision(1) << plugged.cpuMicrosecondsPerFrame << " us CPU per frame)\n";
    out << "Direct vendor loop:   " << direct.framesPerSecond << " frames/s ("
        << counted(direct.threads, "thread") << " on " << counted(direct.cards, "card") << ", "
        << point.directPerCore << " per core" << (point.directCapped ? " (capped)" : "")
        << ", pre-padded buffers, " << direct.failed << " failed; "
        << direct.cpuMicrosecondsPerFrame << " us CPU per frame)\n";
    out << "Ratio plug-in/direct: " << std::setprecision(4) << point.ratio << "\n";
    if (!point.unitsOutOfRotation.empty()) {
        out << "Out of rotation:      units";
        for (const int64_t unit : point.unitsOutOfRotation) {
            out << " " << unit;
        }
        out << " (their devices kept failing while other units served their frames)\n";
    }
    if (const double ideal = idealRate(point.run.units, point.run.deviceTimeMs); ideal > 0.0) {
        out << "Ideal:                " << std::setprecision(1) << ideal << " frames/s ("
            << counted(point.run.units, "unit") << " at " << std::setprecision(3)
            << *point.run.deviceTimeMs << " ms device time); plug-in "
            << plugged.framesPerSecond / ideal << ", direct " << direct.framesPerSecond / ideal
            << " of it\n";
    }
    for (const LatencyPoint& paced : point.latency) {
        out << "At " << std::setprecision(0) << paced.fraction * 100 << "% of the direct rate ("
            << std::setprecision(1) << paced.offered << " frames/s offered): latency "
            << latencyAgainstDeviceTime("p50", paced.report.latency.p50Ms, point.run.deviceTimeMs)
            << ", "
            << latencyAgainstDeviceTime("p99", paced.report.latency.p99Ms, point.run.deviceTimeMs)
            << ", " << std::setprecision(1) << paced.report.cpuMicrosecondsPerFrame
            << " us CPU per frame\n";
    }
    out.flags(flags);
}

void Bench::printCardTable(const std::vector<BenchPoint>& points) const {
    const bool withLatency = !options.latencyAt.empty();
    std::string header = cell("Cards", 7) + cell("Cores", 7) + cell("In flight", 11) +
                         cell("Direct f/s", 13) + cell("Plug-in f/s", 13) + cell("Ratio", 8) +
                         cell("CPU us/frame (direct)", 24) + "p50/p99 ms";
    if (withLatency) {
        header = cell(header, header.size() + 4) + "p50/p99 ms at " +
                 fixedText(options.latencyAt[0] * 100, 0) + "%";
    }
    out << header << "\n";
    for (const BenchPoint& point : points) {
        const FrameRunSettings& settings = point.run.settings;
        const std::string inFlight = settings.inFlightPerThread == kUnlimited
                                         ? "unlimited"
                                         : std::to_string(totalInFlight(settings, 0));
        const std::string saturated = fixedText(point.plugin.latency.p50Ms, 2) + "/" +
                                      fixedText(point.plugin.latency.p99Ms, 2);
        std::string line = cell(std::to_string(point.cards), 7) +
                           cell(std::to_string(point.run.units), 7) + cell(inFlight, 11) +
                           cell(fixedText(point.direct.framesPerSecond, 1), 13) +
                           cell(fixedText(point.plugin.framesPerSecond, 1), 13) +
                           cell(fixedText(point.ratio, 3), 8) +
                           cell(fixedText(point.plugin.cpuMicrosecondsPerFrame, 1) + " (" +
                                    fixedText(point.direct.cpuMicrosecondsPerFrame, 1) + ")",
                                24);
        if (withLatency && !point.latency.empty()) {
            line += cell(saturated, 14) + fixedText(point.latency[0].report.latency.p50Ms, 2) +
                    "/" + fixedText(point.latency[0].report.latency.p99Ms, 2);
        } else {
            line += saturated;
        }
        out << line << "\n";
    }
    const BenchPoint& first = points.front();
    if (first.run.deviceTimeMs) {
        out << "Device time " << fixedText(*first.run.deviceTimeMs, 3) << " ms per frame; ideal "
            << fixedText(idealRate(1, first.run.deviceTimeMs), 1)
            << " frames/s per core. In flight: frames over all "
            << counted(first.run.settings.threads, "host thread")
            << "; the direct loop asks for up to " << kDirectThreadsPerCoreCap
            << " runs per core at a time to match.\n";
    }
}

void Bench::printSweepTable(const BenchPoint& point, const std::vector<SweepRow>& rows) const {
    out << "Direct vendor loop: " << fixedText(point.direct.framesPerSecond, 1) << " frames/s ("
        << counted(point.direct.threads, "thread") << " on " << counted(point.direct.cards, "card")
        << ")";
    if (const double ideal = idealRate(point.run.units, point.run.deviceTimeMs); ideal > 0.0) {
        out << "; ideal " << fixedText(ideal, 1) << " frames/s, device time "
            << fixedText(*point.run.deviceTimeMs, 3) << " ms";
    }
    out << "\n";
    out << std::left << std::setw(11) << "In flight" << std::setw(13) << "Offered f/s"
        << std::setw(12) << "Frames/s" << std::setw(11) << "Of direct" << std::setw(10) << "p50 ms"
        << std::setw(10) << "p99 ms" << std::setw(11) << "p99.9 ms" << std::setw(10) << "Failed"
        << "CPU us/frame\n";
    for (const SweepRow& row : rows) {
        const double ofDirect = point.direct.framesPerSecond > 0.0
                                    ? row.report.framesPerSecond / point.direct.framesPerSecond
                                    : 0.0;
        out << std::setw(11)
            << (row.perThread == kUnlimited
                    ? std::string("unlimited")
                    : std::to_string(uint64_t{row.perThread} * point.run.settings.threads))
            << std::setw(13) << (row.rate > 0.0 ? fixedText(row.rate, 1) : std::string("at once"))
            << std::setw(12) << fixedText(row.report.framesPerSecond, 1) << std::setw(11)
            << fixedText(ofDirect, 3) << std::setw(10) << fixedText(row.report.latency.p50Ms, 3)
            << std::setw(10) << fixedText(row.report.latency.p99Ms, 3) << std::setw(11)
            << fixedText(row.report.latency.p999Ms, 3) << std::setw(10) << row.report.failed
            << fixedText(row.report.cpuMicrosecondsPerFrame, 1) << "\n";
    }
    out << std::right;
}

bool failedAny(const FrameRunReport& report) {
    return report.failed > 0 || report.missing > 0 || report.warmupFailed > 0;
}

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
    if (!runOptions.reportPath.empty()) {
        checkOutputFile("the report file", runOptions.reportPath);
    }
    checkVendorLibrary(vendorLibrary);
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
            simulatorConfig = simulated->use(cards);
        }
        if (!runOptions.json) {
            out << "Benchmark of " << runOptions.model << ": "
                << (cards == 1  ? std::string("1 simulated card, ")
                    : cards > 1 ? std::to_string(cards) + " simulated cards, "
                                : std::string())
                << std::flush;
        }
        if (sweeping) {
            BenchPoint point;
            point.cards = cards;
            const PreparedRun sizing = prepareRun(runOptions, plugin, kBenchFrames);
            point.run = prepare(defaultWindow(sizing), 0.0);
            if (!runOptions.json) {
                out << counted(point.run.units, "unit") << " of " << runOptions.deviceType << "\n"
                    << std::flush;
            }
            const std::vector<SweepRow> rows = sweep(point, document);
            point.simulatorConfig = simulatorConfig;
            nlohmann::json list = nlohmann::json::array();
            for (const SweepRow& row : rows) {
                nlohmann::json entry = reportToJson(row.report, 0);
                entry["in_flight_per_thread"] = inFlightJson(row.perThread);
                entry["offered_frames_per_second"] = row.rate;
                list.push_back(entry);
                failed = failed || failedAny(row.report);
            }
            document["sweep"] = list;
            document["direct"] = directJson(point);
            document["simulator_config"] = simulatorConfig;
            if (!runOptions.json) {
                printSweepTable(point, rows);
            }
            failed = failed || point.direct.failed > 0;
            break;
        }
        if (!runOptions.json) {
            const PreparedRun sizing = prepareRun(runOptions, plugin, kBenchFrames);
            const uint64_t frames = sizing.settings.frames;
            out << (frames > 0 ? counted(frames, "frame") + ", " : std::string())
                << counted(sizing.units, "unit") << " of " << runOptions.deviceType << "\n"
                << std::flush;
        }
        nlohmann::json pointDocument = table ? nlohmann::json() : nlohmann::json(nullptr);
        nlohmann::json& target = table ? pointDocument : document;
        if (table && document.is_null()) {
            document = nullptr;
        }
        BenchPoint point = measure(cards, target);
        point.simulatorConfig = simulatorConfig;
        failed = failed || failedAny(point.plugin) || point.direct.failed > 0;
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
            if (document.is_null()) {
                document = baseDocument(point.run);
                document["points"] = nlohmann::json::array();
            }
            document["points"].push_back(pointJson(point));
        } else {
            document.update(pointJson(point));
            if (!runOptions.json) {
                printPoint(point);
            }
        }
        points.push_back(std::move(point));
    }
    if (table && !runOptions.json && !points.empty()) {
        printCardTable(points);
    }
    emit(document);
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
