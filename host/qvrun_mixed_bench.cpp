// qvrun bench with several models: one stream of frames shared between models in given shares,
// through the plug-in with the units shared and with each model on cores of its own, against the
// direct loop on the best static partition of the units; per model its rate, latency and
// failures, per unit its model loads as the plug-in's trace points record them.

#include "axelera_trace_names.h"
#include "qv_core_partition.h"
#include "qv_mixed_agent.h"
#include "qv_model_load_log.h"
#include "qv_plugin_loader.h"
#include "qv_runtime_agent_if.h"
#include "qv_tracing.h"
#include "qv_vendor_loop.h"
#include "qvrun_bench_setup.h"
#include "qvrun_run_report.h"
#include "qvrun_run_setup.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>

namespace QV::Host {
namespace {

/// A share of a mix is at most this.
constexpr uint32_t kMaxShare = 1000;
/// Far above the plug-in's cap: a larger value says nothing more.
constexpr uint64_t kMaxEagerBatchSize = 1000000;
/// Runs per core of the direct loop that measures a device time the model file does not state.
constexpr uint64_t kDeviceTimeRunsPerCore = 25;
/// The level the plug-in's trace group is set to while a row runs: the level of its model-load
/// scope and unit messages, one slice per frame and stage besides.
constexpr uint32_t kLoadTraceLevel = QVTrace::Level::Detailed;
/// The tracing facility's rings while a row runs: the worker drains them once a second, and a
/// busy run records about four records (and two texts) per frame at that level.
constexpr uint64_t kLoadTraceRecords = uint64_t{1} << 18;
// At about four records per frame, 2^18 = 262,144 records last for some 65,536 frames between two
// drains. 2^22 = 4,194,304 text bytes then leave 64 bytes per frame, or 32 for each of its two
// texts. Change the two sizes together to keep that balance.
constexpr uint64_t kLoadTraceTextBytes = uint64_t{1} << 22;

/// The all-ones pointer, which makes `manageTracingFacility` restore the plug-in's own facility.
QVTrace::TracingFacility* const kRestoreOwnFacility =
    reinterpret_cast<QVTrace::TracingFacility*>(~uintptr_t{0});

/// The colon-separated parts of `text`: "3:1" gives "3" and "1".
std::vector<std::string> colonParts(const std::string& text) {
    // There is at least one part, because a part is stored before the end is tested: "" gives one
    // empty part and "3:" gives "3" and "". Callers can therefore take front() of the result, and
    // empty parts are left to them to refuse.
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t colon = text.find(':', start);
        // When no colon is left, npos is passed on as the length, which makes substr take the rest
        // of the text.
        parts.push_back(text.substr(start, colon == std::string::npos ? colon : colon - start));
        if (colon == std::string::npos) {
            return parts;
        }
        start = colon + 1;
    }
}

// Parses `part` as a decimal number within [low, high] or throws UsageError; `option` and `item`
// serve just the message, which shows the user the whole argument rather than the piece that
// failed.
uint64_t wholeNumber(const std::string& option, const std::string& item, const std::string& part,
                     uint64_t low, uint64_t high) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops at the first character that is not a digit, so "4x" is caught by `end` not
    // reaching the end of the part. A number too large for 64 bits comes back as an error, and a
    // sign or a leading space is refused as well.
    if (part.empty() || error != std::errc() || end != part.data() + part.size() || value < low ||
        value > high) {
        throw UsageError(option + ": '" + item + "' needs whole numbers from " +
                         std::to_string(low) + " to " + std::to_string(high) + " between colons");
    }
    return value;
}

/// The model parameters' name for a model: its folder ("resnet50-sim" for
/// models/resnet50-sim/model.axsim), or the file's stem when the folder has no name.
std::string modelName(const std::string& path) {
    // A bare "model.axsim" has no parent and "./model.axsim" has the parent ".", so both fall back
    // to the stem "model".
    const std::filesystem::path file(path);
    const std::string folder = file.parent_path().filename().string();
    return folder.empty() || folder == "." ? file.stem().string() : folder;
}

// Writes the mask as lower-case hexadecimal without leading zeros. `MixedBench::run` uses it to
// turn the partition's numeric masks into the text form that a run's device mask takes.
std::string maskText(uint64_t mask) {
    static const char* const digits = "0123456789abcdef";
    std::string text;
    // The digits come lowest first and are put in front: 0x1f yields "f", then "1f". Testing at
    // the end of the loop gives a zero mask its one digit, "0x0".
    do {
        text.insert(text.begin(), digits[mask & 0xf]);
        mask >>= 4;
    } while (mask != 0);
    return "0x" + text;
}

// The reverse of `colonParts` for shares: {3, 1} gives "3:1", the form in which the user wrote the
// mix.
std::string sharesText(const std::vector<uint32_t>& shares) {
    std::string text;
    for (const uint32_t share : shares) {
        text += (text.empty() ? "" : ":") + std::to_string(share);
    }
    return text;
}

// Microseconds since the epoch of the system clock. `measureRow` passes these values to the
// `ModelLoadLog` as window limits, so clock and unit must stay those of the log's own times; a
// steady clock would have another origin.
double wallMicros() {
    return std::chrono::duration<double, std::micro>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

/// The plug-in's trace records of one runtime's life, read into a `ModelLoadLog`: a tracing
/// facility of this program takes the records, the trace group at `kLoadTraceLevel`, while no
/// runtime of the plug-in is alive at either end (so no plug-in thread records meanwhile into
/// the facility being replaced). The user's trace configuration and trace files are untouched.
class LoadTrace {
  public:
    // Takes over the plug-in's tracing at once, so the object must be made after the plug-in's
    // cleanup and before its first agent. The library has to outlive it, because the two symbols
    // point into the plug-in.
    explicit LoadTrace(const PluginLibrary& library) : plugin(library) {
        manage = reinterpret_cast<QVTrace::TracingFacility* (*)(QVTrace::TracingFacility*)>(
            pluginSymbol(plugin, "manageTracingFacility"));
        groupLevel = static_cast<uint32_t*>(pluginSymbol(plugin, kAxeleraTraceGroupLevelSymbol));
        // With either symbol absent nothing is changed in the plug-in: `facility` stays null,
        // which makes `restore` do nothing and `finish` return null, and the row is then reported
        // without load counts.
        if (manage == nullptr || groupLevel == nullptr) {
            return;
        }
        facility = std::make_unique<QVTrace::TracingFacility>(kLoadTraceRecords,
                                                              kLoadTraceTextBytes, &log.stream());
        // The level is saved before it is raised, so that `restore` can put back what was set for
        // the process, whatever it was.
        previousLevel = *groupLevel;
        *groupLevel = kLoadTraceLevel;
        manage(facility.get());
    }

    // Covers the paths that leave `measureRow` by an exception before `finish`. After `finish` it
    // has no effect, since the facility is already gone.
    ~LoadTrace() { restore(); }
    LoadTrace(const LoadTrace&) = delete;
    LoadTrace& operator=(const LoadTrace&) = delete;

    /// Once the plug-in is cleaned up (its threads have ended and named their units): gives the
    /// plug-in back its own facility and level and writes out every record. Null when the
    /// plug-in offers no tracing facility.
    const ModelLoadLog* finish() {
        if (!facility) {
            return nullptr;
        }
        // The log is complete only after this call, because destroying the facility writes out the
        // records still in its rings. The returned pointer is to a member and lives as long as
        // this object.
        restore();
        return &log;
    }

  private:
    // The plug-in must be pointed back at its own facility before this one is destroyed; in the
    // opposite order it would be left holding a pointer to freed memory.
    void restore() {
        // The facility pointer doubles as the "still taken over" flag, so a second call neither
        // writes the level again nor calls into the plug-in.
        if (facility) {
            *groupLevel = previousLevel;
            manage(kRestoreOwnFacility);
            facility.reset();  // writes out every record and stops its worker
        }
    }

    const PluginLibrary& plugin;
    // Both pointers lead into the loaded plug-in; null means that it does not export the symbol.
    QVTrace::TracingFacility* (*manage)(QVTrace::TracingFacility*) = nullptr;
    uint32_t* groupLevel = nullptr;
    uint32_t previousLevel = 0;
    ModelLoadLog log;  // outlives `facility`, which writes into it
    std::unique_ptr<QVTrace::TracingFacility> facility;
};

/// One model of the benchmark.
struct BenchModel {
    std::string path;
    std::string name;
    // Milliseconds that one run occupies one core. It is positive from either source and, together
    // with the model's share, forms the demand from which the static partition is computed.
    double deviceTimeMs = 0.0;
    std::string deviceTimeSource;  ///< "model file" or "measured"
};

/// One configuration measured through the plug-in.
struct MixedRow {
    // True for the row that runs on the partition's masks, false for rows whose models share the
    // units under the user's masks.
    bool partitioned = false;
    std::vector<std::optional<uint64_t>> eagerBatchSizes;  ///< per model; none: the default
    std::vector<std::string> deviceMasks;                  ///< per model; empty: every unit
    std::vector<nlohmann::json> params;                    ///< per model, as sent
    FrameRunReport warmup;
    FrameRunReport total;
    std::vector<ModelFrameReport> models;
    // While this is false the load fields below keep their zeros, which then mean "not known" and
    // not "no loads"; the output shows null or a dash instead.
    bool loadsKnown = false;
    std::vector<UnitLoads> measuredLoads;
    std::vector<UnitLoads> warmupLoads;
    // Loads in the measured window that the log could not assign to a unit. They are part of
    // `loads` but of none of the entries in `measuredLoads`.
    uint64_t unattributedLoads = 0;
    uint64_t loads = 0;  ///< measured, all units
    // Stays 0.0 when the direct loop did not run or reached no rate. It is filled in by `run`
    // after all rows of the mix, because the direct loop comes after the shared rows.
    double ratio = 0.0;  ///< total rate over the direct loop's on the partition
};

/// One mix: its partition, the direct loop on it and the rows through the plug-in.
struct MixPoint {
    std::vector<uint32_t> shares;
    CorePartition partition;
    // Frames per second if every unit could serve every model with no cost for switching; it is
    // printed beside the partition's ideal as a reference.
    double sharedIdeal = 0.0;
    VendorPartitionReport direct;
    // Threads per core of the direct loop, chosen so that it keeps about as many frames in flight
    // as the plug-in rows do.
    uint64_t directPerCore = 1;
    bool directCapped = false;
    // False when the run was stopped before the direct loop. `direct` then holds default values,
    // and `direct.models` must not be indexed.
    bool directDone = false;
    std::vector<MixedRow> rows;
};

// Joins the sizes with colons and shortens them to one when they are equal: {4, 4} gives "4", {4,
// none} gives "4:8*", and {none, none} gives "8*".
std::string eagerText(const std::vector<std::optional<uint64_t>>& sizes) {
    std::string text;
    for (const auto& size : sizes) {
        text += (text.empty() ? "" : ":") + (size ? std::to_string(*size) : std::string("8*"));
    }
    // Comparing the optionals themselves makes two defaults equal, while a default and an explicit
    // 8 stay different and are both shown.
    bool same = true;
    for (const auto& size : sizes) {
        same = same && size == sizes.front();
    }
    return same && !sizes.empty() ? colonParts(text).front() : text;
}

// Column title for the unit table, such as "3:1 shared 4" or "3:1 partitioned". The partitioned
// row shows no eager sizes because it runs with the defaults.
std::string rowLabel(const MixPoint& mix, const MixedRow& row) {
    return sharesText(mix.shares) + (row.partitioned ? " partitioned" : " shared ") +
           (row.partitioned ? "" : eagerText(row.eagerBatchSizes));
}

// Starting from an explicit array makes an empty list come out as [] in the report rather than
// null.
nlohmann::json unitLoadsJson(const std::vector<UnitLoads>& units) {
    nlohmann::json list = nlohmann::json::array();
    for (const UnitLoads& unit : units) {
        list.push_back({{"unit", unit.unit},
                        {"card", unit.card},
                        {"loads", unit.loads},
                        {"load_ms", unit.loadMs},
                        {"models", unit.models}});
    }
    return list;
}

// The rate divides the model's successes by the wall time of the whole row, so it is the model's
// part of the mixed stream and not the speed it would reach alone. 30 successes in 2 s give 15
// frames per second, even if other models held the units for most of that time.
nlohmann::json modelReportJson(const ModelFrameReport& report, double wallSeconds) {
    nlohmann::json errors = nlohmann::json::array();
    for (const auto& [text, count] : report.errors) {
        errors.push_back({{"message", text}, {"count", count}});
    }
    return {{"submitted", report.submitted},
            {"succeeded", report.succeeded},
            {"failed", report.failed},
            {"errors", errors},
            {"frames_per_second",
             wallSeconds > 0.0 ? static_cast<double>(report.succeeded) / wallSeconds : 0.0},
            {"latency_ms", latencyToJson(report.latency)}};
}

// Serves for the total of the partition run and for each model's part of it, so both have the same
// keys.
nlohmann::json directJson(const VendorLoopReport& report) {
    return {{"cores", report.cores},
            {"threads", report.threads},
            {"frames", report.frames},
            {"failed", report.failed},
            {"wall_seconds", report.wallSeconds},
            {"frames_per_second", report.framesPerSecond}};
}

// Runs the whole benchmark once: `run` prepares the models, then measures each mix with
// `measureRow` and `directLoop`, and the print and JSON methods read the finished results. Nearly
// all helpers need `models`, `firstRun` and `window` filled in first. `run` appends to `models`
// without clearing it, so use one object per run.
class MixedBench {
  public:
    MixedBench(const BenchOptions& benchOptions, const std::atomic<bool>& stopFlag,
               std::ostream& output)
        : options(benchOptions),
          stop(stopFlag),
          out(output),
          plugin(resolvePluginPath(benchOptions.run.plugin)),
          vendorLibrary(vendorLibraryFor(benchOptions, plugin.path())) {}

    int run();

  private:
    void check() const;
    RunOptions modelOptions(size_t model, const std::string& deviceMask,
                            std::optional<uint64_t> eagerBatchSize) const;
    double measureDeviceTimeMs(const std::string& path) const;
    std::vector<uint32_t> sharesOf(size_t mix) const;
    std::vector<std::optional<uint64_t>> eagerRow(size_t row) const;
    MixedRow measureRow(const std::vector<uint32_t>& shares, const std::vector<std::string>& masks,
                        const std::vector<std::optional<uint64_t>>& eager, bool partitioned,
                        nlohmann::json& document);
    void directLoop(MixPoint& mix, uint64_t frames) const;
    void printHeader() const;
    void printMix(const MixPoint& mix) const;
    void printRows(const std::vector<MixPoint>& mixes) const;
    void printUnitLoads(const std::vector<MixPoint>& mixes) const;
    nlohmann::json mixJson(const MixPoint& mix) const;
    nlohmann::json baseDocument() const;
    void emit(const nlohmann::json& document) const;

    // References to the caller's objects, which must outlive the bench. The stop flag may change
    // at any time from outside and is read between steps as well as inside `runFrames`.
    const BenchOptions& options;
    const std::atomic<bool>& stop;
    std::ostream& out;
    // Must stay declared before `vendorLibrary`: members are initialised in declaration order, and
    // the vendor library is looked up from this plug-in's path.
    PluginLibrary plugin;
    std::string vendorLibrary;
    // In the order of `options.models`. That index is common to shares, masks, eager sizes,
    // partition units and the per-model reports, so none of these lists may be reordered by
    // itself.
    std::vector<BenchModel> models;
    PreparedRun firstRun;  ///< the first model's run, for the frame count and the settings
    unsigned window = 0;   ///< frames in flight per host thread
};

// Refuses the options that make sense for one model alone, before any card is simulated or any run
// prepared.
void MixedBench::check() const {
    const RunOptions& run = options.run;
    // An empty list is accepted and means that no cards are simulated; `run` later reads just the
    // first entry.
    if (run.cards.size() > 1) {
        throw UsageError("several models are measured on one card count: give one --cards");
    }
    if (run.inFlight.size() > 1 || !run.rates.empty()) {
        throw UsageError(
            "sweeps of --in-flight and --rate are for one model; several models run "
            "as fast as one --in-flight window allows");
    }
    // `LoadTrace` replaces the plug-in's tracing facility for the length of a row, so a trace
    // requested by the user would lose those records.
    if (!run.trace.file.empty()) {
        throw UsageError(
            "--trace is for one model: with several, the plug-in's trace points are "
            "taken to count the model loads");
    }
}

// A copy of the user's run options narrowed to one model. The mask and the eager size replace
// whatever the common options hold, so an empty mask means every unit and no size means the
// plug-in's default.
RunOptions MixedBench::modelOptions(size_t model, const std::string& deviceMask,
                                    std::optional<uint64_t> eagerBatchSize) const {
    RunOptions run = options.run;
    run.model = options.models[model];
    run.deviceMask = deviceMask;
    run.eagerBatchSize = eagerBatchSize;
    return run;
}

// The time follows from the throughput of fully busy cores: 4 cores make 4 * 25 = 100 runs, and at
// 800 frames per second one run takes 1000 * 4 / 800 = 5 ms. It reads `firstRun.units`, so
// `firstRun` must be prepared earlier.
double MixedBench::measureDeviceTimeMs(const std::string& path) const {
    // A loop of one thread per core keeps every core busy with one run after another.
    const uint64_t cores = static_cast<uint64_t>(std::max(firstRun.units, 1));
    const VendorLoopReport loop =
        runVendorLoop(vendorLibrary, path, cores * kDeviceTimeRunsPerCore, kCoresPerCard, 1);
    // Written as a negated comparison so that a rate that is not a number is refused along with
    // zero. Without this check the division below would put an infinite or meaningless time into
    // the partition.
    if (loop.failed > 0 || !(loop.framesPerSecond > 0.0)) {
        throw std::runtime_error("the device time of " + path +
                                 " cannot be measured: the direct loop failed");
    }
    return 1000.0 * static_cast<double>(loop.cores) / loop.framesPerSecond;
}

// Without any mix given, the single default mix gives every model the share 1; otherwise `mix`
// must be a valid index.
std::vector<uint32_t> MixedBench::sharesOf(size_t mix) const {
    return options.mixes.empty() ? std::vector<uint32_t>(models.size(), 1) : options.mixes[mix];
}

// A row past the end of the list yields no size for any model. That is how the one row measured
// without eager sizes on the command line comes to run with the plug-in's defaults.
std::vector<std::optional<uint64_t>> MixedBench::eagerRow(size_t row) const {
    std::vector<std::optional<uint64_t>> sizes(models.size());
    if (row < options.eagerBatchSizes.size()) {
        const std::vector<uint64_t>& given = options.eagerBatchSizes[row];
        for (size_t model = 0; model < models.size(); ++model) {
            // One value stands for all models, so "4" with three models becomes 4, 4, 4.
            // `resolveBenchModelTexts` has already made sure that any other count equals the
            // number of models.
            sizes[model] = given.size() == 1 ? given[0] : given[model];
        }
    }
    return sizes;
}

// Measures one row on a runtime of its own. The order is fixed: clean up the plug-in, take over
// its tracing, create and probe the agents, warm up, measure, release the agents, clean up again,
// and only then read the trace. Moving the cleanup or the tracing would mix loads of neighbouring
// rows or lose unit names.
MixedRow MixedBench::measureRow(const std::vector<uint32_t>& shares,
                                const std::vector<std::string>& masks,
                                const std::vector<std::optional<uint64_t>>& eager, bool partitioned,
                                nlohmann::json& document) {
    MixedRow row;
    row.partitioned = partitioned;
    row.eagerBatchSizes = eager;
    row.deviceMasks = masks;
    // Every row starts on a new runtime, so its loads are its own and its units name their
    // threads into this row's trace when the runtime ends.
    plugin.cleanup();
    // Declared before the agents so that, if something below throws, the agents are destroyed
    // before the tracing is given back.
    LoadTrace trace(plugin);
    std::vector<AgentPtr> agents;
    std::vector<MixedModel> mixed;
    for (size_t model = 0; model < models.size(); ++model) {
        const PreparedRun prepared =
            prepareRun(modelOptions(model, masks[model], eager[model]), plugin, kBenchFrames);
        // The parameters are stored in the row first and the agent is configured from that stored
        // copy, so the report shows exactly what was sent.
        row.params.push_back(prepared.settings.params);
        agents.push_back(configuredAgent(plugin, models[model].path, row.params.back()));
        probeModel(*agents.back(), prepared, models[model].path, options.run, out, document);
        // `mixed` holds plain pointers; `agents` keeps the ownership and must stay filled until
        // both runs below are over.
        mixed.push_back({agents.back().get(), prepared.settings.inputShapes,
                         prepared.settings.inputs, prepared.settings.params});
    }
    // The order in which the frames of the stream go to the models. Warm-up and measurement use
    // the same one, and `directLoop` builds its split from the same shares.
    const std::vector<uint32_t> schedule = mixSchedule(shares);

    // The frame count and thread settings come from the first model and hold for the stream as a
    // whole. Inputs are marked external because each `MixedModel` carries its own, and the
    // expected outputs are dropped because they belong to the first model alone.
    FrameRunSettings settings = firstRun.settings;
    settings.inFlightPerThread = window;
    settings.rate = 0.0;
    settings.externalInputs = true;
    settings.expectedOutputs.clear();
    // The built-in warm-up is switched off, because the warm-up is a separate call below; leaving
    // it on would warm up twice and put those loads into the measured window.
    settings.warmupFrames = 0;
    settings.warmupSeconds = 0.0;

    // The warm-up runs alone, so that the measured frames start on idle cores and every load
    // of the measured part starts after `measuredFrom`.
    FrameRunSettings warm = settings;
    // A warm-up time takes precedence over a warm-up frame count, and zero frames leave the time
    // as the limit. With neither given, the count grows with the units, and taking at least one
    // unit keeps it from becoming zero.
    if (options.run.warmupSeconds > 0.0) {
        warm.frames = 0;
        warm.durationSeconds = options.run.warmupSeconds;
    } else {
        warm.frames = options.run.warmupFrames > 0
                          ? options.run.warmupFrames
                          : kWarmupPerUnit * static_cast<uint64_t>(std::max(firstRun.units, 1));
        warm.durationSeconds = 0.0;
    }
    {
        // The warm-up has an agent of its own, built from copies, so its frames do not enter the
        // per-model reports. The measured agent can then take `mixed` by move.
        MixedAgent warmAgent(mixed, schedule);
        row.warmup = runFrames(warmAgent, warm, stop);
    }
    // The two time stamps enclose the measured call. A timed warm-up or a changed frame count
    // needs no adjustment here, because the loads are assigned by time and not by number.
    const double measuredFrom = wallMicros();
    MixedAgent agent(std::move(mixed), schedule);
    ProgressDisplay display(options.run.progress, std::cerr);
    row.total = runFrames(agent, settings, stop,
                          [&](uint64_t done, uint64_t all) { display.update(done, all); });
    display.finish();
    const double measuredTo = wallMicros();
    // Warm-up trouble is carried into the total, with frames that never came back counted as
    // failed, so that a row whose warm-up went wrong does not pass for a good one.
    row.total.warmupSubmitted = row.warmup.submitted;
    row.total.warmupFailed = row.warmup.failed + row.warmup.missing;
    row.models = agent.reports();
    // The agents must go before the runtime they belong to, and the runtime must end before
    // `finish`, since the units name their threads as they stop. From here on the pointers inside
    // `agent` no longer lead anywhere.
    agents.clear();
    plugin.cleanup();
    // Null means that the plug-in offers no tracing facility, and unknown units mean that nothing
    // could be assigned; in both cases `loadsKnown` stays false.
    if (const ModelLoadLog* log = trace.finish(); log != nullptr && log->unitsKnown()) {
        row.loadsKnown = true;
        row.measuredLoads = log->unitLoads(measuredFrom, measuredTo);
        // Starting at zero takes in whatever was loaded before the measurement, including loads
        // caused by probing the models and not just those of the warm-up frames.
        row.warmupLoads = log->unitLoads(0.0, measuredFrom);
        row.unattributedLoads = log->unattributedLoads(measuredFrom, measuredTo);
        for (const UnitLoads& unit : row.measuredLoads) {
            row.loads += unit.loads;
        }
        // Added so that the loads per 1,000 frames count every load in the window, even those
        // without a unit. The per-unit table can therefore add up to less than this number.
        row.loads += row.unattributedLoads;
    }
    return row;
}

// Runs the vendor's loop on the mix's partition with as many frames as the first shared row
// submitted, which makes its rate the reference for the rows' ratios. The partition must have been
// computed already.
void MixedBench::directLoop(MixPoint& mix, uint64_t frames) const {
    const uint64_t cores = static_cast<uint64_t>(std::max(firstRun.units, 1));
    const uint64_t inFlight = uint64_t{window} * firstRun.settings.threads;
    // Rounds up, so the direct loop does not get fewer frames in flight than the plug-in: 8 per
    // thread on 2 threads are 16, and on 6 cores (16 + 5) / 6 = 3 threads per core.
    const uint64_t perCore = (inFlight + cores - 1) / cores;
    mix.directPerCore = std::clamp<uint64_t>(perCore, 1, kDirectThreadsPerCoreCap);
    // Remembered so that the output can say that the direct loop ran with fewer threads than the
    // plug-in's window would call for.
    mix.directCapped = perCore > kDirectThreadsPerCoreCap;
    // The frames split by the shares, the remainder to the first models.
    const std::vector<uint32_t> schedule = mixSchedule(mix.shares);
    std::vector<VendorLoopModel> parts(models.size());
    for (size_t model = 0; model < models.size(); ++model) {
        parts[model].modelPath = models[model].path;
        parts[model].cores = mix.partition.units[model];
    }
    // Walks the schedule round and round: with 4 entries and 10 frames it passes twice in full and
    // gives one more frame to the models of entries 0 and 1. The counts add up to `frames`
    // exactly, which rounding each share separately would not guarantee.
    for (uint64_t frame = 0; frame < frames; ++frame) {
        ++parts[schedule[frame % schedule.size()]].frames;
    }
    mix.direct = runVendorPartition(vendorLibrary, parts, kCoresPerCard, mix.directPerCore);
    mix.directDone = true;
}

// The part of the report that is the same for all mixes. It reads `models`, `firstRun` and
// `window`, so it must be called after `run` has set them.
nlohmann::json MixedBench::baseDocument() const {
    nlohmann::json document = {{"model", options.run.model},
                               {"plugin", plugin.path()},
                               {"vendor_library", vendorLibrary},
                               {"frames", firstRun.settings.frames},
                               {"settings", settingsJson(options.run, firstRun, plugin.path())}};
    nlohmann::json modelList = nlohmann::json::array();
    for (const BenchModel& model : models) {
        modelList.push_back({{"model", model.path},
                             {"name", model.name},
                             {"device_time_ms", model.deviceTimeMs},
                             {"device_time_from", model.deviceTimeSource}});
    }
    nlohmann::json eager = nlohmann::json::array();
    // At least one row is listed even without eager sizes, matching the single default row that is
    // measured; null in it stands for the plug-in's default.
    for (size_t row = 0; row < std::max<size_t>(options.eagerBatchSizes.size(), 1); ++row) {
        nlohmann::json sizes = nlohmann::json::array();
        for (const auto& size : eagerRow(row)) {
            sizes.push_back(size ? nlohmann::json(*size) : nlohmann::json(nullptr));
        }
        eager.push_back(sizes);
    }
    document["models"] = modelList;
    // A reference into the document, so the assignments below extend the settings already stored
    // there.
    nlohmann::json& settings = document["settings"];
    settings["vendor_library"] = vendorLibrary;
    settings["models"] = options.models;
    settings["device_masks"] = options.deviceMasks;
    settings["eager_batch_sizes"] = eager;
    settings["partition"] = options.partitionAuto ? "auto" : "none";
    settings["load_time_scale"] =
        options.loadTimeScale ? nlohmann::json(*options.loadTimeScale) : nlohmann::json(nullptr);
    settings["in_flight_per_thread"] = inFlightText(window);
    settings["in_flight_total"] = inFlightTotalJson(window, firstRun.settings.threads);
    settings["loads_counted_with_trace_level"] = "Detailed";
    document.update(environmentJson(plugin, options.run.deviceType));
    return document;
}

// Turns one finished mix into JSON. Values that were not obtained become null and not zero, so a
// reader can tell a stopped step from a measured zero.
nlohmann::json MixedBench::mixJson(const MixPoint& mix) const {
    nlohmann::json partition = {{"units", mix.partition.units},
                                {"device_masks", nlohmann::json::array()},
                                {"model_parameters", nlohmann::json::array()},
                                {"ideal_frames_per_second", mix.partition.idealFramesPerSecond}};
    // The masks appear here as numbers, as in the printed parameters, whereas the partitioned row
    // is configured with the text that `maskText` makes of them.
    for (size_t model = 0; model < models.size(); ++model) {
        partition["device_masks"].push_back(mix.partition.masks[model]);
        partition["model_parameters"].push_back({{"DEVICE",
                                                  {{{"DeviceType", options.run.deviceType},
                                                    {"DeviceMask", mix.partition.masks[model]}}}}});
    }
    // Stays null when the run was stopped before the direct loop.
    nlohmann::json direct = nullptr;
    if (mix.directDone) {
        direct = directJson(mix.direct.total);
        direct["threads_per_core"] = mix.directPerCore;
        direct["threads_per_core_capped"] = mix.directCapped;
        direct["models"] = nlohmann::json::array();
        for (const VendorLoopReport& part : mix.direct.models) {
            direct["models"].push_back(directJson(part));
        }
    }
    nlohmann::json rows = nlohmann::json::array();
    for (const MixedRow& row : mix.rows) {
        nlohmann::json entry = reportToJson(row.total, 0);
        nlohmann::json eager = nlohmann::json::array();
        for (const auto& size : row.eagerBatchSizes) {
            eager.push_back(size ? nlohmann::json(*size) : nlohmann::json(nullptr));
        }
        entry["cores"] = row.partitioned ? "partitioned" : "shared";
        entry["eager_batch_sizes"] = eager;
        entry["model_parameters"] = row.params;
        entry["ratio"] = row.ratio;
        entry["models"] = nlohmann::json::array();
        for (const ModelFrameReport& report : row.models) {
            entry["models"].push_back(modelReportJson(report, row.total.wallSeconds));
        }
        if (row.loadsKnown) {
            // Frames that never came back are in neither count, so loads are related to completed
            // frames, as in the printed table: 12 loads over 4,000 frames give 3 per 1,000.
            const uint64_t frames = row.total.succeeded + row.total.failed;
            entry["model_loads"] = {
                {"measured", row.loads},
                {"per_1000_frames",
                 frames > 0 ? 1000.0 * static_cast<double>(row.loads) / static_cast<double>(frames)
                            : 0.0},
                {"unattributed", row.unattributedLoads},
                {"units", unitLoadsJson(row.measuredLoads)},
                {"warmup_units", unitLoadsJson(row.warmupLoads)}};
        } else {
            entry["model_loads"] = nullptr;
        }
        rows.push_back(entry);
    }
    return {{"mix", sharesText(mix.shares)}, {"shares", mix.shares},
            {"partition", partition},        {"shared_ideal_frames_per_second", mix.sharedIdeal},
            {"direct_on_partition", direct}, {"rows", rows}};
}

void MixedBench::emit(const nlohmann::json& document) const {
    emitReport(options.run, out, document);
}

// Printed before the first mix is measured, so it can use just the preparation: units, window,
// threads and device times. A frame count of zero means a timed run, and the duration is shown
// instead.
void MixedBench::printHeader() const {
    // Zero stands for "no simulated cards" and leaves the remark in brackets out.
    const unsigned cards = options.run.cards.empty() ? 0 : options.run.cards[0];
    const unsigned threads = firstRun.settings.threads;
    out << "Benchmark of " << models.size() << (models.size() == 1 ? " model" : " models")
        << " sharing " << firstRun.units << " units of " << options.run.deviceType
        << (cards == 1  ? std::string(" (1 simulated card)")
            : cards > 1 ? " (" + std::to_string(cards) + " simulated cards)"
                        : std::string())
        << ", " << threads << (threads == 1 ? " host thread, " : " host threads, ")
        << uint64_t{window} * threads << " frames in flight, "
        << (firstRun.settings.frames > 0 ? std::to_string(firstRun.settings.frames) + " frames"
                                         : fixedText(firstRun.settings.durationSeconds, 1) + " s")
        << " a row:\n";
    for (size_t model = 0; model < models.size(); ++model) {
        out << "  [" << model + 1 << "] " << cell(models[model].name, 14) << models[model].path
            << ", device time " << fixedText(models[model].deviceTimeMs, 3) << " ms ("
            << models[model].deviceTimeSource << ")\n";
    }
    // Flushed because the first mix can take long, and the user should see what is being measured
    // meanwhile.
    out << std::flush;
}

// Shows a mix as soon as it is finished: the partition, the parameters a host can copy, and the
// direct loop if it ran. The rows themselves wait for the common table in `printRows`.
void MixedBench::printMix(const MixPoint& mix) const {
    out << "\nMix " << sharesText(mix.shares) << ": best static partition ";
    for (size_t model = 0; model < models.size(); ++model) {
        out << (model == 0 ? "" : ", ") << models[model].name << " units "
            << unitRangesText(mix.partition.units[model]) << " ("
            << mix.partition.units[model].size() << ")";
    }
    out << "; ideal " << fixedText(mix.partition.idealFramesPerSecond, 1)
        << " frames/s (every unit shared at no switching cost: " << fixedText(mix.sharedIdeal, 1)
        << ")\n  Its model parameters, as a host sends them with each model's frames:\n";
    for (size_t model = 0; model < models.size(); ++model) {
        const nlohmann::json params = {{"DEVICE",
                                        {{{"DeviceType", options.run.deviceType},
                                          {"DeviceMask", mix.partition.masks[model]}}}}};
        out << "    " << cell(models[model].name, 14) << params.dump() << "   (DeviceMask "
            << maskText(mix.partition.masks[model]) << ")\n";
    }
    // Guards the indexing below: `direct.models` has entries only after the direct loop has run.
    if (mix.directDone) {
        out << "  Direct loop on the partition: " << fixedText(mix.direct.total.framesPerSecond, 1)
            << " frames/s (";
        for (size_t model = 0; model < models.size(); ++model) {
            out << (model == 0 ? "" : ", ") << models[model].name << " "
                << fixedText(mix.direct.models[model].framesPerSecond, 1);
        }
        out << "; " << mix.directPerCore << " threads per core"
            << (mix.directCapped ? " (capped)" : "") << ", " << mix.direct.total.failed
            << " failed)\n";
    }
    out << std::flush;
}

// One table line per measured row over all mixes. The header and the lines are built separately,
// so a changed column width must be changed in both places.
void MixedBench::printRows(const std::vector<MixPoint>& mixes) const {
    std::string header = cell("Mix", 7) + cell("Cores", 13) + cell("Eager", 8) +
                         cell("Frames/s", 11) + cell("Ratio", 7) + cell("Loads/1k", 10);
    for (const BenchModel& model : models) {
        // The width is the name plus 5, for " f/s" and a gap, and at least 10: "resnet50-sim" with
        // its 12 letters gets 17. The lines below repeat the same expression.
        header += cell(model.name + " f/s", std::max<size_t>(model.name.size() + 5, 10)) +
                  cell("p50/p99 ms", 16);
    }
    out << "\n" << header << "Failed\n";
    for (const MixPoint& mix : mixes) {
        for (const MixedRow& row : mix.rows) {
            const uint64_t frames = row.total.succeeded + row.total.failed;
            std::string line = cell(sharesText(mix.shares), 7) +
                               cell(row.partitioned ? "partitioned" : "shared", 13) +
                               cell(row.partitioned ? "-" : eagerText(row.eagerBatchSizes), 8) +
                               cell(fixedText(row.total.framesPerSecond, 1), 11) +
                               cell(mix.directDone ? fixedText(row.ratio, 3) : "-", 7) +
                               cell(row.loadsKnown && frames > 0
                                        ? fixedText(1000.0 * static_cast<double>(row.loads) /
                                                        static_cast<double>(frames),
                                                    1)
                                        : "-",
                                    10);
            for (size_t model = 0; model < models.size(); ++model) {
                const ModelFrameReport& report = row.models[model];
                const double rate =
                    row.total.wallSeconds > 0.0
                        ? static_cast<double>(report.succeeded) / row.total.wallSeconds
                        : 0.0;
                line +=
                    cell(fixedText(rate, 1), std::max<size_t>(models[model].name.size() + 5, 10)) +
                    cell(fixedText(report.latency.p50Ms, 2) + "/" +
                             fixedText(report.latency.p99Ms, 2),
                         16);
            }
            // The last column adds failed frames, frames that never came back and warm-up
            // failures, so it can exceed the failures that the per-model reports hold.
            out << line << row.total.failed + row.total.missing + row.total.warmupFailed << "\n";
        }
    }
    out << "Eager: each model's EagerBatchSize (8* the plug-in's default). Ratio: the plug-in's "
           "frames/s over the direct loop's on the mix's partition. Loads/1k: model loads after "
           "the warm-up per 1,000 frames. Per model: its frames/s within the stream and its "
           "latency, submission to callback.\n";
}

// Turns the results round: each measured row with known loads becomes a column and each unit a
// line, so that the loads of one unit can be compared across settings.
void MixedBench::printUnitLoads(const std::vector<MixPoint>& mixes) const {
    // The pointers lead into `mixes`, which the caller keeps unchanged during this call.
    std::vector<std::pair<std::string, const MixedRow*>> columns;
    for (const MixPoint& mix : mixes) {
        for (const MixedRow& row : mix.rows) {
            if (row.loadsKnown) {
                columns.emplace_back(rowLabel(mix, row), &row);
            }
        }
    }
    if (columns.empty()) {
        out << "Model loads per unit: not known (the plug-in recorded no unit trace points)\n";
        return;
    }
    out << "\nModel loads per unit after the warm-up (loads/ms in the plug-in's load step, "
           "which waits for the previous model's frames, connects and loads):\n";
    std::string header = cell("Unit", 6) + cell("Card", 6);
    std::vector<size_t> widths;
    for (const auto& [label, row] : columns) {
        widths.push_back(std::max<size_t>(label.size() + 2, 16));
        header += cell(label, widths.back());
    }
    out << header << "\n";
    // The units of the first column determine the lines. In the other columns a unit is looked up
    // by its number and not by its position, so lists of different length or order still line up.
    const std::vector<UnitLoads>& first = columns.front().second->measuredLoads;
    for (size_t index = 0; index < first.size(); ++index) {
        std::string line =
            cell(std::to_string(first[index].unit), 6) + cell(std::to_string(first[index].card), 6);
        for (size_t column = 0; column < columns.size(); ++column) {
            const std::vector<UnitLoads>& units = columns[column].second->measuredLoads;
            const auto unit = std::find_if(units.begin(), units.end(), [&](const UnitLoads& u) {
                return u.unit == first[index].unit;
            });
            // A dash says that this column's log has no entry for the unit, which differs from an
            // entry with zero loads, shown as "0/0.0" when no time was spent.
            line += cell(unit == units.end()
                             ? "-"
                             : std::to_string(unit->loads) + "/" + fixedText(unit->loadMs, 1),
                         widths[column]);
        }
        out << line << "\n";
    }
}

// Controls the whole run and returns the exit code. Preparation comes first, since the partition
// needs every model's device time and the number of units. For each mix follow the shared rows,
// the direct loop and the partitioned row. A stop request ends this between steps, and what was
// measured by then is still reported.
int MixedBench::run() {
    check();
    // Lives until the end of `run`, and is set up before the first `prepareRun`, so that all
    // preparation and measuring sees the simulated cards.
    std::unique_ptr<SimulatedCards> simulated;
    nlohmann::json simulatorConfig = nullptr;
    if (!options.run.cards.empty()) {
        simulated = std::make_unique<SimulatedCards>(plugin.path());
        // The scale has to be set before `use`, which returns the configuration that goes into the
        // report.
        if (options.loadTimeScale) {
            simulated->setLoadTimeScale(*options.loadTimeScale);
        }
        simulatorConfig = simulated->use(options.run.cards[0]);
    }
    // Prepared with an empty mask, so its unit count covers every unit and not just those of a
    // user's mask. The partition, the default window and the device-time loop are based on that
    // count.
    firstRun = prepareRun(modelOptions(0, "", std::nullopt), plugin, kBenchFrames);
    for (size_t model = 0; model < options.models.size(); ++model) {
        BenchModel entry;
        entry.path = options.models[model];
        entry.name = modelName(entry.path);
        // Models with the same folder name get their position appended: three times "a" gives "a",
        // "a#2" and "a#3", so table columns and report entries stay apart.
        for (const BenchModel& earlier : models) {
            if (earlier.name == entry.name) {
                entry.name += "#" + std::to_string(model + 1);
            }
        }
        const PreparedRun prepared =
            model == 0 ? firstRun
                       : prepareRun(modelOptions(model, "", std::nullopt), plugin, kBenchFrames);
        // A missing or zero time in the model file leads to a measurement, because a demand
        // without a time would give the partition nothing to weigh.
        if (prepared.deviceTimeMs && *prepared.deviceTimeMs > 0.0) {
            entry.deviceTimeMs = *prepared.deviceTimeMs;
            entry.deviceTimeSource = "model file";
        } else {
            entry.deviceTimeMs = measureDeviceTimeMs(entry.path);
            entry.deviceTimeSource = "measured";
        }
        models.push_back(entry);
    }
    // The window is fixed once for the whole benchmark, so rows differ in mix, eager sizes and
    // masks but not in load.
    window = options.run.inFlight.empty() ? defaultWindow(firstRun.units, firstRun.settings.threads)
                                          : options.run.inFlight[0];
    if (!options.run.json) {
        printHeader();
    }

    nlohmann::json document = baseDocument();
    document["simulator_config"] = simulatorConfig;
    std::vector<MixPoint> mixes;
    bool failed = false;
    // Both counts are at least one, so a call without mixes or eager sizes still measures one mix
    // of equal shares with the default sizes.
    const size_t mixCount = std::max<size_t>(options.mixes.size(), 1);
    const size_t eagerRows = std::max<size_t>(options.eagerBatchSizes.size(), 1);
    for (size_t mixIndex = 0; mixIndex < mixCount && !stop.load(std::memory_order_acquire);
         ++mixIndex) {
        MixPoint mix;
        mix.shares = sharesOf(mixIndex);
        std::vector<ModelDemand> demands;
        for (size_t model = 0; model < models.size(); ++model) {
            // The demand pairs a share with a device time: at shares 3:1 and times of 2 ms and 6
            // ms, both models need 6 ms of core time per round and so weigh the same.
            demands.push_back({static_cast<double>(mix.shares[model]), models[model].deviceTimeMs});
        }
        try {
            // An invalid argument from the partitioning is turned into a runtime error with an
            // explanation in front, so the user learns which step could not be done.
            mix.partition = bestStaticPartition(demands, static_cast<uint32_t>(firstRun.units));
        } catch (const std::invalid_argument& error) {
            throw std::runtime_error(std::string("no static partition of the units: ") +
                                     error.what());
        }
        mix.sharedIdeal =
            sharedIdealFramesPerSecond(demands, static_cast<uint32_t>(firstRun.units));
        // Empty texts mean every unit. When masks were given, one stands for all models, otherwise
        // each model has its own; these user masks apply to the shared rows and not to the
        // partitioned one.
        std::vector<std::string> sharedMasks(models.size());
        for (size_t model = 0; model < models.size() && !options.deviceMasks.empty(); ++model) {
            sharedMasks[model] = options.deviceMasks.size() == 1 ? options.deviceMasks[0]
                                                                 : options.deviceMasks[model];
        }
        for (size_t row = 0; row < eagerRows && !stop.load(std::memory_order_acquire); ++row) {
            mix.rows.push_back(measureRow(mix.shares, sharedMasks, eagerRow(row), false, document));
        }
        // Comes after the shared rows because it needs their frame count: in a timed run the
        // number of frames is known only once a row has finished. At least one frame is requested
        // even if that row submitted none.
        if (!stop.load(std::memory_order_acquire) && !mix.rows.empty()) {
            const uint64_t frames = std::max<uint64_t>(mix.rows.front().total.submitted, 1);
            directLoop(mix, frames);
        }
        if (options.partitionAuto && !stop.load(std::memory_order_acquire)) {
            std::vector<std::string> masks;
            for (const uint64_t mask : mix.partition.masks) {
                masks.push_back(maskText(mask));
            }
            // On cores of its own a model never switches: the row sends the partition's
            // parameters as printed, without an eager batch size.
            mix.rows.push_back(measureRow(mix.shares, masks,
                                          std::vector<std::optional<uint64_t>>(models.size()), true,
                                          document));
        }
        // The ratios wait until here because the shared rows ran before the direct loop: 900
        // frames per second against 1,000 give 0.9. One failing row is enough to make the whole
        // command fail.
        for (MixedRow& row : mix.rows) {
            row.ratio = mix.directDone && mix.direct.total.framesPerSecond > 0.0
                            ? row.total.framesPerSecond / mix.direct.total.framesPerSecond
                            : 0.0;
            failed = failed || failedAny(row.total);
        }
        failed = failed || (mix.directDone && mix.direct.total.failed > 0);
        if (!options.run.json) {
            printMix(mix);
        }
        // Moved last, since the mix is empty afterwards and printing it must come first.
        mixes.push_back(std::move(mix));
    }
    nlohmann::json mixList = nlohmann::json::array();
    for (const MixPoint& mix : mixes) {
        mixList.push_back(mixJson(mix));
    }
    document["mixes"] = mixList;
    // The flag is read once more and kept, so the document and the exit code agree even if a stop
    // arrives while the tables are printed.
    const bool interrupted = stop.load(std::memory_order_acquire);
    document["interrupted"] = interrupted;
    if (!options.run.json) {
        printRows(mixes);
        printUnitLoads(mixes);
    }
    emit(document);
    // An interruption outranks a failure in the exit code, because the results are then incomplete
    // in any case.
    if (interrupted) {
        return kExitInterrupted;
    }
    return failed ? kExitFailure : kExitSuccess;
}

}  // namespace

// Checks the model-related texts of the command line and writes them into `options` as numbers and
// lists. The bench relies on these checks: it indexes shares, masks and eager sizes by model
// without testing their lengths again. It appends to the mixes and eager rows, so call it once per
// options object.
void resolveBenchModelTexts(const BenchModelTexts& texts, BenchOptions& options) {
    options.models = texts.models;
    const size_t count = options.models.size();
    if (count == 0) {
        throw UsageError("--model is required");
    }
    // The first model also goes into the options of a single run, as do the first mask and the
    // first eager size below, so code that knows one model finds its values there.
    options.run.model = options.models.front();
    // Compares the number of values with the number of models: with two models, "3:1:1" is
    // refused, and a lone "4" passes just where `allowOne` is true.
    const auto perModel = [count](const std::string& option, const std::string& item, size_t given,
                                  bool allowOne) {
        if (given != count && !(allowOne && given == 1)) {
            throw UsageError(option + ": '" + item + "' gives " + std::to_string(given) +
                             (given == 1 ? " value" : " values") + " for " + std::to_string(count) +
                             (count == 1 ? " model" : " models") +
                             (allowOne ? " (one for all, or one each)" : " (one each)"));
        }
    };
    for (const std::string& item : texts.mixes) {
        const std::vector<std::string> parts = colonParts(item);
        // A mix needs one share per model, with no "one for all", since a single number would say
        // nothing about proportions.
        perModel("--mix", item, parts.size(), false);
        std::vector<uint32_t> shares;
        for (const std::string& part : parts) {
            shares.push_back(static_cast<uint32_t>(wholeNumber("--mix", item, part, 1, kMaxShare)));
        }
        options.mixes.push_back(shares);
    }
    // An absent option leaves the list empty, which `run` takes as every unit for every model. The
    // mask texts are passed on unparsed; only their number is checked here.
    if (!texts.deviceMask.empty()) {
        options.deviceMasks = colonParts(texts.deviceMask);
        perModel("--device-mask", texts.deviceMask, options.deviceMasks.size(), true);
        options.run.deviceMask = options.deviceMasks.front();
    }
    for (const std::string& item : texts.eagerBatchSizes) {
        const std::vector<std::string> parts = colonParts(item);
        perModel("--eager-batch-size", item, parts.size(), true);
        std::vector<uint64_t> sizes;
        for (const std::string& part : parts) {
            // Zero is allowed here, unlike for a share, where at least 1 is required so that each
            // model of a mix receives frames.
            sizes.push_back(wholeNumber("--eager-batch-size", item, part, 0, kMaxEagerBatchSize));
        }
        options.eagerBatchSizes.push_back(sizes);
    }
    if (!options.eagerBatchSizes.empty()) {
        options.run.eagerBatchSize = options.eagerBatchSizes.front().front();
    }
    // Any text other than "auto" switches the partitioned row off; the partition is still
    // computed, printed and used by the direct loop.
    options.partitionAuto = texts.partition == "auto";
    // Reads a scale that the caller has already stored in `options`, so that must happen before
    // this call.
    if (options.loadTimeScale && options.run.cards.empty()) {
        throw UsageError(
            "--load-time-scale sets the simulator's configuration for --cards; give "
            "--cards too");
    }
}

// Expects options that have passed through `resolveBenchModelTexts`. Exceptions from loading the
// plug-in, checking the options or measuring go through to the caller, and the bench's destructor
// releases the plug-in on that path too.
int runMixedBenchCommand(const BenchOptions& options, const std::atomic<bool>& stop,
                         std::ostream& out) {
    MixedBench bench(options, stop, out);
    return bench.run();
}

}  // namespace QV::Host
