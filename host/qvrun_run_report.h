#pragma once
/// Reporting a run of `qvrun run` and `qvrun bench`: the progress display, the printed report
/// and its figures and texts, the JSON report's settings and environment, and writing the JSON
/// report out (standard output, the report file).

#include "qv_frame_runner.h"
#include "qvrun_commands.h"
#include "qvrun_run_setup.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace QV {
class RuntimeAgentIf;
}

namespace QV::Host {

/// Scores shown (and written into the JSON report of `qvrun run`) for a classifier output whose
/// values the host cannot check.
inline constexpr size_t kTopScores = 5;

/// Frames in flight per host thread as a person reads them: "16" or "unlimited".
std::string inFlightText(unsigned perThread);

/// Frames in flight per host thread for the JSON report: the number, null when unlimited.
nlohmann::json inFlightJson(unsigned perThread);

/// Frames in flight over all `threads` host threads for the JSON report: the number, null when
/// unlimited.
nlohmann::json inFlightTotalJson(unsigned perThread, unsigned threads);

/// `value` with `digits` decimals.
std::string fixedText(double value, int digits);

/// `text` padded to `width`, or followed by one blank when it is as wide or wider.
std::string cell(const std::string& text, size_t width);

/// Ideal frames per second of `units` cores at `deviceTimeMs` each; 0 when unknown.
double idealRate(int32_t units, const std::optional<double>& deviceTimeMs);

/// Whether any frame of `report` failed or got no callback, warm-up frames included.
bool failedAny(const FrameRunReport& report);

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

/// `runFrames` with its progress on standard error when `showProgress` (`ProgressDisplay`).
FrameRunReport runFramesShowingProgress(RuntimeAgentIf& agent, const FrameRunSettings& settings,
                                        const std::atomic<bool>& stop, bool showProgress);

/// "p50 1.31 ms (device time + 0.06 ms)", or without the bracket when the device time is unknown.
std::string latencyAgainstDeviceTime(const char* name, double valueMs,
                                     const std::optional<double>& deviceTimeMs);

/// Prints the header of `qvrun run` for a person: the model, plug-in, input, threads, frames,
/// device type, window, rate, warm-up, device time and eager batch size in force.
void printRunHeader(std::ostream& out, const RunOptions& options, const PreparedRun& run,
                    const std::string& pluginPath);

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

/// What the JSON report of every run begins with: the model, the plug-in file, the settings
/// (`settingsJson`) and the environment (`environmentJson`).
nlohmann::json reportDocument(const RunOptions& options, const PreparedRun& run,
                              const PluginLibrary& plugin);

/// Throws `std::runtime_error` when `options` name a report file that cannot be written; a run
/// checks it before its first frame, so that no run is wasted.
void checkReportFile(const RunOptions& options);

/// Writes `document` to `path` (for `--report`). Throws `std::runtime_error` when it cannot.
void writeReportFile(const std::string& path, const nlohmann::json& document);

/// Writes the JSON report `document` where `options` say: to `out` with `--json`, into the
/// `--report` file. Throws as `writeReportFile`.
void emitReport(const RunOptions& options, std::ostream& out, const nlohmann::json& document);

}  // namespace QV::Host
