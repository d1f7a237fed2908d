#pragma once
/// What `qvrun run` and `qvrun bench` share: turning the options into frames and model
/// parameters, the simulated cards of a run, the probe frame, the progress display, the printed
/// report and the settings, versions and machine beside the results in the JSON report.

#include "qv_frame_runner.h"
#include "qvrun_commands.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>

namespace QV {
class RuntimeAgentIf;
}

namespace QV::Host {

class PluginLibrary;

/// The plug-in caps "EagerBatchSize" at this (checked against the framework's own constant).
inline constexpr uint64_t kEagerBatchCap = 80;
/// The "EagerBatchSize" of a frame that does not send one.
inline constexpr uint64_t kEagerBatchDefault = 8;

/// The "EagerBatchSize" the plug-in uses for `requested`: the default when none is sent, at most
/// `kEagerBatchCap`.
uint64_t eagerBatchInForce(const std::optional<uint64_t>& requested);

/// The frames, parameters and device selection of a run, checked against the plug-in.
struct PreparedRun {
    FrameRunSettings settings;
    std::string inputDescription;  ///< "image cat.ppm (resize)" or "random data"
    int32_t units = 0;             ///< units of the selected device type
    /// Device time of one frame, the simulator's time scale applied, when the model file says.
    std::optional<double> deviceTimeMs;
};

/// Builds the run from `options`: frame count (`defaultFrames` when neither `--frames` nor
/// `--duration` is given), warm-up, input shapes (from `--input-shape` or the model), frame bytes
/// (the image fitted, or random), the "DEVICE" parameters, and for a simulator model on the
/// simulator plug-in the outputs every frame must give. Checks that the plug-in serves the
/// device type and that the mask selects one of its units, since such frames would never come
/// back. The window and rate are the caller's. Throws `UsageError` for a value that is not
/// understood and `std::exception` with the reason otherwise.
PreparedRun prepareRun(const RunOptions& options, const PluginLibrary& plugin,
                       uint64_t defaultFrames);

/// Frames in flight per host thread as a person reads them: "16" or "unlimited".
std::string inFlightText(unsigned perThread);

/// Frames in flight per host thread for the JSON report: the number, null when unlimited.
nlohmann::json inFlightJson(unsigned perThread);

/// Frames in flight over all `threads` host threads for the JSON report: the number, null when
/// unlimited.
nlohmann::json inFlightTotalJson(unsigned perThread, unsigned threads);

/// `value` with `digits` decimals.
std::string fixedText(double value, int digits);

/// Ideal frames per second of `units` cores at `deviceTimeMs` each; 0 when unknown.
double idealRate(int32_t units, const std::optional<double>& deviceTimeMs);

/// The cards of the simulator for the runs of one command: a private configuration file named by
/// AXSIM_CONFIG while this lives (the user's time scales kept), removed and the variable restored
/// at the end.
class SimulatedCards {
  public:
    /// Throws `UsageError` when `pluginPath` is the device plug-in, which drives real cards.
    explicit SimulatedCards(const std::string& pluginPath);
    ~SimulatedCards();
    SimulatedCards(const SimulatedCards&) = delete;
    SimulatedCards& operator=(const SimulatedCards&) = delete;

    /// Writes the configuration for `cards` cards and points AXSIM_CONFIG at it; returns the
    /// document written. Only while no plug-in runtime is alive (it reads the file when made).
    nlohmann::json use(unsigned cards);

    /// The "load_time_scale" of the configurations `use` writes from now on.
    void setLoadTimeScale(double scale) { loadTimeScale = scale; }

  private:
    std::filesystem::path folder;
    std::optional<std::string> previous;  // the user's AXSIM_CONFIG
    double timeScale = 1.0;
    double loadTimeScale = 1.0;
};

/// A model that cannot run one frame: the run stops before measuring anything.
class ProbeFailure : public std::runtime_error {
  public:
    ProbeFailure(const std::string& line, std::string fullText)
        : std::runtime_error(line), full(std::move(fullText)) {}
    /// The plug-in's whole text.
    const std::string& fullText() const { return full; }

  private:
    std::string full;
};

/// Runs one frame of `run` through `agent` before anything is measured. Throws `ProbeFailure`
/// "model <path> cannot run a frame: <the error on one line>" when it fails or never comes back.
void probeModel(RuntimeAgentIf& agent, const PreparedRun& run, const std::string& modelPath);

/// A progress bar on a terminal (redrawn in place on standard error). Otherwise (a log file, a
/// pipe) plain lines: "progress: 300/4000 frames" at every tenth of a run by frames, "progress:
/// 1234 frames in 5.0 s" for a run by duration, and at least one every `kPlainLineInterval`
/// while the run goes on; a run by duration ends with one more. Silent when disabled.
class ProgressDisplay {
  public:
    /// The longest time between two plain lines of a run that goes on.
    static constexpr std::chrono::seconds kPlainLineInterval{5};

    ProgressDisplay(bool enabled, std::ostream& err);
    /// Shows `completed` of `requested` (0: a run by duration); called from one thread.
    void update(uint64_t completed, uint64_t requested);
    /// Ends the bar's line, or writes the last plain line of a run by duration.
    void finish();

  private:
    void plainLine(uint64_t completed, uint64_t requested, double seconds);

    bool enabled;
    bool terminal;
    std::ostream& err;
    uint64_t lastTenth = 0;
    bool drawn = false;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point lastLine;
    uint64_t lastCompleted = 0;
    uint64_t lastRequested = 0;
    bool updated = false;
};

/// "p50 1.31 ms (device time + 0.06 ms)", or without the bracket when the device time is unknown.
std::string latencyAgainstDeviceTime(const char* name, double valueMs,
                                     const std::optional<double>& deviceTimeMs);

/// Prints the report for a person: error texts on one line each, in full with `verbose`.
void printRunReport(std::ostream& out, const FrameRunReport& report, const RunOptions& options,
                    const PreparedRun& run);

/// Every effective setting of the run, for the JSON report: one JSON type per key, numbers as
/// numbers, null where a setting is absent (no frame count, no duration, no mask sent, no
/// window limit, no batch size sent).
nlohmann::json settingsJson(const RunOptions& options, const PreparedRun& run,
                            const std::string& pluginPath);

/// The versions (qvrun's, the device type's SDK text), the time stamp (UTC) and the machine
/// (host name, system, processors, load), for the JSON report.
nlohmann::json environmentJson(const PluginLibrary& plugin, const std::string& deviceType);

/// Writes `document` to `path` (for `--report`). Throws `std::runtime_error` when it cannot.
void writeReportFile(const std::string& path, const nlohmann::json& document);

}  // namespace QV::Host
