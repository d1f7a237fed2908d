#pragma once
/// What `qvrun run` and `qvrun bench` share: turning the options into frames and model
/// parameters, the progress display and the printed report.

#include "qv_frame_runner.h"
#include "qvrun_commands.h"

#include <chrono>
#include <iosfwd>
#include <string>

namespace QV::Host {

class PluginLibrary;

/// The frames, parameters and device selection of a run, checked against the plug-in.
struct PreparedRun {
    FrameRunSettings settings;
    std::string inputDescription;  ///< "image cat.ppm (resize)" or "random data"
    int32_t units = 0;             ///< units of the selected device type
};

/// Builds the run from `options`: input shapes (from `--input-shape` or the model), frame bytes
/// (the image fitted, or random), the "DEVICE" parameters. Checks that the plug-in serves the
/// device type and that the mask selects one of its units, since such frames would never come
/// back. Throws `std::exception` with the reason.
PreparedRun prepareRun(const RunOptions& options, const PluginLibrary& plugin);

/// A progress bar on a terminal (redrawn in place on standard error), or a plain line at every
/// tenth of the run otherwise. Silent when disabled.
class ProgressDisplay {
  public:
    ProgressDisplay(bool enabled, std::ostream& err);
    /// Shows `completed` of `requested`; called from one thread.
    void update(uint64_t completed, uint64_t requested);
    /// Ends the bar's line.
    void finish();

  private:
    bool enabled;
    bool terminal;
    std::ostream& err;
    uint64_t lastTenth = 0;
    bool drawn = false;
    std::chrono::steady_clock::time_point started;
};

/// Prints the report for a person.
void printRunReport(std::ostream& out, const FrameRunReport& report, double stallSeconds);

}  // namespace QV::Host
