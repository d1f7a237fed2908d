#pragma once
/// The subcommands of qvrun: their options as parsed from the command line and their entry
/// points, each in its own source file.

#include "qvrun_trace_session.h"

#include "axelera_card_layout.h"

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace QV::Host {

/// Exit status of a command that ran to its end.
inline constexpr int kExitSuccess = 0;
/// Exit status of a command that failed at run time (a message is on standard error).
inline constexpr int kExitFailure = 1;
/// Exit status for a command line that does not parse.
inline constexpr int kExitUsage = 2;
/// Exit status of a run interrupted by Ctrl-C (the report covers what ran).
inline constexpr int kExitInterrupted = 130;

/// A command line that parses but asks for something that cannot be: the command ends with
/// `kExitUsage` and this text.
class UsageError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

/// The message lines of a failure text on one line: lines joined (with ": " after a line that
/// ends in a letter or digit, else " "), source-location lines ("file.cpp: 12 [function]")
/// left out.
std::string oneLine(const std::string& text);

/// `count` and its noun: "1 card", "12 cards"; `plural` when the noun does not just take an "s"
/// ("1 leaf", "2 leaves").
template <typename Count>
std::string counted(Count count, const std::string& singular, const std::string& plural = {}) {
    static_assert(std::is_integral_v<Count>, "a count of things");
    return std::to_string(count) + " " +
           (count == 1       ? singular
            : plural.empty() ? singular + "s"
                             : plural);
}

/// The one of `known` that `name` most likely means, letter case aside: the nearest by single
/// keystrokes (a letter added, dropped, changed or two swapped), at most a third of the name
/// away, or one that begins with `name`; nothing when none is that near.
std::optional<std::string> nearestName(const std::string& name,
                                       const std::vector<std::string>& known);

/// Options of `qvrun trace`.
struct TraceOptions {
    std::vector<std::string> levels;  ///< "GROUP=LEVEL" or a bare LEVEL for "Axelera_Runtime"
    std::string statistics;           ///< "on"/"off" or empty to leave the switch as it is
    std::string immediateFlush;
    std::string toStdout;
    std::string configPath;  ///< empty: the user's qv_trace.ini
};

/// Shows the trace configuration (after applying any changes asked for) and the files of the
/// last run. Throws `std::exception` on failure.
int runTraceCommand(const TraceOptions& options, std::ostream& out);

/// Options of `qvrun trace-export`.
struct TraceExportOptions {
    std::string input;
    std::string output;  ///< empty: the input's name with ".json"; "-": standard output
};

/// Converts a trace file into Chrome trace-event JSON. Throws `std::exception` on failure.
int runTraceExportCommand(const TraceExportOptions& options, std::ostream& out);

/// Resolves the `--plugin` value: "sim" and "hw" name the simulator and the device plug-in
/// beside qvrun: libqv_axelera_sim.so and libqv_axelera.so in ../lib (the build tree), else in
/// the installation's plug-in folder (../lib/<multiarch>/quorvex); anything else is a path.
std::string resolvePluginPath(const std::string& option);

/// Options of `qvrun devices`.
struct DevicesOptions {
    std::string plugin = "sim";
    bool json = false;
};

/// Lists the device types and their status documents. Throws `std::exception` on failure.
int runDevicesCommand(const DevicesOptions& options, std::ostream& out);

/// Frames a host thread may have outstanding that stands for "no limit".
inline constexpr unsigned kUnlimited = 0;

/// Options of `qvrun run` (and the plug-in half of `qvrun bench`).
struct RunOptions {
    std::string model;
    std::string plugin = "sim";
    unsigned threads = 1;
    std::optional<uint64_t> frames;         ///< none: the command's default, or the duration's
    std::optional<double> durationSeconds;  ///< seconds of measured submission
    uint64_t warmupFrames = 0;              ///< frames left out of the figures
    double warmupSeconds = 0.0;             ///< or the first seconds' frames
    std::vector<unsigned> inFlight;         ///< per host thread, `kUnlimited`; empty: default
    std::vector<double> rates;              ///< frames/s over all threads; 0: at once; empty: 0
    std::string deviceType = kAxeleraDeviceName;
    std::string deviceMask;  ///< empty: not sent (all units); decimal or 0x hexadecimal
    std::optional<uint64_t> eagerBatchSize;
    std::string input;  ///< image file; empty: random data
    std::string fit = "resize";
    std::string inputShape;  ///< empty: read from the model
    uint64_t seed = 1;
    double stallSeconds = 30.0;
    std::vector<unsigned> cards;  ///< simulated cards; empty: the simulator's own configuration
    std::string reportPath;       ///< empty: no report file
    bool json = false;
    bool verbose = false;
    bool progress = true;
    TraceRunOptions trace;
};

/// Frames of a `qvrun run` without `--frames` or `--duration`.
inline constexpr uint64_t kRunFrames = 100;
/// Frames in flight per host thread of a `qvrun run` without `--in-flight`.
inline constexpr unsigned kRunInFlight = 16;

/// Runs frames through the plug-in and prints the report. Returns 0 when every frame succeeded,
/// 1 when any failed or got no callback, 130 when interrupted by `stop`. Throws `UsageError` for
/// options that cannot be used together and `std::exception` when the run cannot start (the
/// model cannot run a probe frame among them).
int runRunCommand(const RunOptions& options, const std::atomic<bool>& stop, std::ostream& out);

/// Options of `qvrun bench`.
struct BenchOptions {
    RunOptions run;
    std::string vendorLibrary;  ///< empty: the simulator beside the sim plug-in, else the real one
    std::vector<double> latencyAt = {0.5, 0.9};  ///< fractions of the direct loop's rate
    /// Every `--model` in order; `run.model` is the first. Several share the units.
    std::vector<std::string> models;
    /// `--mix`: the models' shares of the frames, one list per mix measured; empty: equal shares.
    std::vector<std::vector<uint32_t>> mixes;
    /// `--device-mask` of each model for the shared rows (one for all, or one per model); empty:
    /// every unit.
    std::vector<std::string> deviceMasks;
    /// `--eager-batch-size`: one row each, a value for all models or one per model; empty: the
    /// plug-in's default.
    std::vector<std::vector<uint64_t>> eagerBatchSizes;
    /// `--partition auto`: also measure the best static partition of the units, applied as masks.
    bool partitionAuto = false;
    /// `--load-time-scale`: the simulator's "load_time_scale" for `--cards`.
    std::optional<double> loadTimeScale;

    /// Whether the run measures models sharing the units (several models, a mix, a partition or
    /// several eager batch sizes) rather than one model against the direct loop.
    bool severalModels() const {
        return models.size() > 1 || !mixes.empty() || partitionAuto || eagerBatchSizes.size() > 1;
    }
};

/// The texts of the `qvrun bench` options that name several models, as given.
struct BenchModelTexts {
    std::vector<std::string> models;
    std::string deviceMask;                    ///< "M" or "M1:M2:..."
    std::vector<std::string> eagerBatchSizes;  ///< each "B" or "B1:B2:..."
    std::vector<std::string> mixes;            ///< each "S1:S2:..."
    std::string partition;                     ///< "" or "auto"
};

/// Turns `texts` into `options` (`run.model`, `run.deviceMask` and `run.eagerBatchSize` too, for
/// the first model). Throws `UsageError` for a value that is not understood or a count of values
/// that does not match the models.
void resolveBenchModelTexts(const BenchModelTexts& texts, BenchOptions& options);

/// Frames of a `qvrun bench` without `--frames` or `--duration`.
inline constexpr uint64_t kBenchFrames = 4000;

/// Measures the plug-in against a direct loop on the vendor library and prints both rates and
/// their ratio; with several models, hands over to `runMixedBenchCommand`. Throws
/// `std::exception` on failure.
int runBenchCommand(const BenchOptions& options, const std::atomic<bool>& stop, std::ostream& out);

/// Measures several models sharing the units in one stream of frames: per mix, the best static
/// partition of the units and the direct loop on it, then the plug-in with the units shared
/// (for each eager batch size) and, with `partitionAuto`, partitioned by that partition's masks;
/// per model its rate, latency and failures, per unit its model loads (from the plug-in's trace
/// points). Returns as `runBenchCommand`. Throws `UsageError` for options that do not go with
/// several models and `std::exception` on failure.
int runMixedBenchCommand(const BenchOptions& options, const std::atomic<bool>& stop,
                         std::ostream& out);

}  // namespace QV::Host
