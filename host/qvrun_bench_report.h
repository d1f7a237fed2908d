#pragma once
/// What `qvrun bench` of one model measured (a point per card count: the plug-in at full speed,
/// the direct loop, latency at fractions of its rate; or the rows of a sweep of windows and
/// rates) and how it is reported: the lines and tables for a person, the parts of the JSON report.

#include "qv_frame_runner.h"
#include "qv_vendor_loop.h"
#include "qvrun_commands.h"
#include "qvrun_run_setup.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace QV::Host {

/// The plug-in at a fixed fraction of the direct loop's rate.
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

/// One row of an in-flight or rate sweep.
struct SweepRow {
    unsigned perThread = 0;
    double rate = 0.0;
    FrameRunReport report;
};

/// What the JSON report of a benchmark begins with: `reportDocument` with the vendor library,
/// the frame count and the fractions of the direct rate measured.
nlohmann::json benchDocument(const BenchOptions& options, const PreparedRun& run,
                             const PluginLibrary& plugin, const std::string& vendorLibrary);

/// The direct loop of `point` for the JSON report.
nlohmann::json directJson(const BenchPoint& point);

/// `point` for the JSON report.
nlohmann::json pointJson(const BenchPoint& point);

/// The rows of a sweep for the JSON report.
nlohmann::json sweepJson(const std::vector<SweepRow>& rows);

/// The start of a benchmark's first line: "Benchmark of <model>: ", with "<n> simulated cards, "
/// when `cards` is not 0.
void printBenchHeading(std::ostream& out, const std::string& model, unsigned cards);

/// The end of a benchmark's first line: "<n> frames, " unless `frames` is 0, then "<n> units of
/// <deviceType>".
void printBenchSize(std::ostream& out, uint64_t frames, int32_t units,
                    const std::string& deviceType);

/// The lines of one point for a person: both rates and their ratio, units out of rotation, the
/// ideal rate, latency at each fraction of the direct rate.
void printPoint(std::ostream& out, const BenchPoint& point);

/// One row per card count; the latency at the first of `latencyAt` when there is one.
void printCardTable(std::ostream& out, const std::vector<BenchPoint>& points,
                    const std::vector<double>& latencyAt);

/// The direct loop's line, then one row per window and rate of the sweep.
void printSweepTable(std::ostream& out, const BenchPoint& point, const std::vector<SweepRow>& rows);

}  // namespace QV::Host
