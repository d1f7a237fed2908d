// qvrun bench of one model, reported: the lines and tables for a person and the parts of the
// JSON report.

#include "qvrun_bench_report.h"

#include "qv_plugin_loader.h"
#include "qvrun_bench_setup.h"
#include "qvrun_run_report.h"

#include <iomanip>
#include <ostream>

namespace QV::Host {

// Turns finished measurements into report output and measures nothing itself. The JSON functions
// return separate values for the caller to assemble: the document head, one object per point (with
// the direct loop's object nested in it) and an array of sweep rows. The print functions write the
// same measurements to a stream as text; the heading and the size together form one line and must
// be called in that order. Device time is optional throughout, and whatever depends on it becomes
// null or is left out when it is absent.
nlohmann::json benchDocument(const BenchOptions& options, const PreparedRun& run,
                             const PluginLibrary& plugin, const std::string& vendorLibrary) {
    nlohmann::json document = reportDocument(options.run, run, plugin);
    document["vendor_library"] = vendorLibrary;
    document["frames"] = run.settings.frames;
    // Indexing by key adds to the "settings" object that reportDocument built and keeps its other
    // entries. Assigning a whole new object here would drop them.
    document["settings"]["latency_at"] = options.latencyAt;
    // The library is passed in apart from the options because options.vendorLibrary may be empty,
    // which means a default was chosen.
    document["settings"]["vendor_library"] = vendorLibrary;
    return document;
}

// Joins two sources: the loop's own report gives the rates and counts, while the threads per core
// and whether they were capped come from the point.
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
    // Starts as an explicit array so that a point with no paced runs reports [] rather than null.
    nlohmann::json latency = nlohmann::json::array();
    for (const LatencyPoint& paced : point.latency) {
        nlohmann::json entry = {{"fraction_of_direct", paced.fraction},
                                {"offered_frames_per_second", paced.offered},
                                {"frames_per_second", paced.report.framesPerSecond},
                                {"p50_ms", paced.report.latency.p50Ms},
                                {"p99_ms", paced.report.latency.p99Ms},
                                {"latency_ms", latencyToJson(paced.report.latency)},
                                {"cpu_us_per_frame", paced.report.cpuMicrosecondsPerFrame}};
        // Without a device time these two keys are missing from the entry, unlike "device_time_ms"
        // below, which is then present as null. With a p99 of 2.5 ms and a device time of 2.0 ms,
        // the second key holds 0.5.
        if (point.run.deviceTimeMs) {
            entry["p50_over_device_time_ms"] = paced.report.latency.p50Ms - *point.run.deviceTimeMs;
            entry["p99_over_device_time_ms"] = paced.report.latency.p99Ms - *point.run.deviceTimeMs;
        }
        latency.push_back(entry);
    }
    // Each pair with a string first becomes a key and its value. A card count of 0 means the
    // simulator's own configuration and is written as null, so a reader never sees a zero count.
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

// Each entry is the row's plug-in report extended by the two values that were swept. The offered
// rate is stored raw, so 0 stands for frames submitted at once.
nlohmann::json sweepJson(const std::vector<SweepRow>& rows) {
    nlohmann::json list = nlohmann::json::array();
    for (const SweepRow& row : rows) {
        nlohmann::json entry = reportToJson(row.report, 0);
        entry["in_flight_per_thread"] = inFlightJson(row.perThread);
        entry["offered_frames_per_second"] = row.rate;
        list.push_back(entry);
    }
    return list;
}

// Writes no newline, since printBenchSize ends the line. The flush makes the unfinished text
// appear at once instead of waiting in the buffer.
void printBenchHeading(std::ostream& out, const std::string& model, unsigned cards) {
    out << "Benchmark of " << model << ": "
        << (cards == 1  ? std::string("1 simulated card, ")
            : cards > 1 ? std::to_string(cards) + " simulated cards, "
                        : std::string())
        << std::flush;
}

// Completes the line begun by printBenchHeading. With 4000 frames and 4 units it adds "4000
// frames, 4 units of" and the device type; with 0 frames it starts at the units.
void printBenchSize(std::ostream& out, uint64_t frames, int32_t units,
                    const std::string& deviceType) {
    out << (frames > 0 ? counted(frames, "frame") + ", " : std::string()) << counted(units, "unit")
        << " of " << deviceType << "\n"
        << std::flush;
}

void printPoint(std::ostream& out, const BenchPoint& point) {
    const FrameRunReport& plugged = point.plugin;
    const VendorLoopReport& direct = point.direct;
    // The fixed notation set below would otherwise stay on the caller's stream, so the flags are
    // saved here and put back at the end.
    const auto flags = out.flags();
    out << std::fixed << std::setprecision(1);
    out << "Through the plug-in:  " << plugged.framesPerSecond << " frames/s (" << plugged.succeeded
        << " succeeded, " << plugged.failed << " failed; latency p50 " << std::setprecision(3)
        << plugged.latency.p50Ms << " ms, p99 " << plugged.latency.p99Ms << " ms; "
        << std::setprecision(1) << plugged.cpuMicrosecondsPerFrame << " us CPU per frame)\n";
    // Precision stays set from one output to the next: the figures here print with the one decimal
    // left by the statement above. Moving or reordering these statements changes the digits shown.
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
    // The test guards both the division by the ideal rate and the dereference of the device time,
    // so it relies on idealRate giving nothing above zero when there is no device time. The shares
    // print as fractions with three decimals: 950 frames/s against an ideal of 1000 shows as
    // 0.950.
    if (const double ideal = idealRate(point.run.units, point.run.deviceTimeMs); ideal > 0.0) {
        out << "Ideal:                " << std::setprecision(1) << ideal << " frames/s ("
            << counted(point.run.units, "unit") << " at " << std::setprecision(3)
            << *point.run.deviceTimeMs << " ms device time); plug-in "
            << plugged.framesPerSecond / ideal << ", direct " << direct.framesPerSecond / ideal
            << " of it\n";
    }
    for (const LatencyPoint& paced : point.latency) {
        // The fraction is shown as a whole percentage, so 0.9 prints as "90%".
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

// Needs at least one point, because the closing note reads the first one. Column widths are
// repeated in the header and in the rows and must be changed together.
void printCardTable(std::ostream& out, const std::vector<BenchPoint>& points,
                    const std::vector<double>& latencyAt) {
    const bool withLatency = !latencyAt.empty();
    std::string header = cell("Cards", 7) + cell("Cores", 7) + cell("In flight", 11) +
                         cell("Direct f/s", 13) + cell("Plug-in f/s", 13) + cell("Ratio", 8) +
                         cell("CPU us/frame (direct)", 24) + "p50/p99 ms";
    if (withLatency) {
        // The last heading, "p50/p99 ms", is 10 characters long; padding the header by 4 gives the
        // 14 that the rows use for the same column. Only the first fraction gets a column.
        header = cell(header, header.size() + 4) + "p50/p99 ms at " +
                 fixedText(latencyAt[0] * 100, 0) + "%";
    }
    out << header << "\n";
    for (const BenchPoint& point : points) {
        const FrameRunSettings& settings = point.run.settings;
        // kUnlimited is 0, so multiplying it by the threads would show 0 in flight. It is handled
        // first, which also means the 0 passed to totalInFlight is never returned. A window of 3
        // on 4 threads shows 12.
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
        // The point's own list is checked too, since reading its first element when empty would be
        // out of bounds. Such a row simply ends after the full-speed latency.
        if (withLatency && !point.latency.empty()) {
            line += cell(saturated, 14) + fixedText(point.latency[0].report.latency.p50Ms, 2) +
                    "/" + fixedText(point.latency[0].report.latency.p99Ms, 2);
        } else {
            line += saturated;
        }
        out << line << "\n";
    }
    // The note is printed once, from the first point's device time and host threads. Its ideal
    // rate is for one unit, so it does not depend on a row's card count.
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

// Every row is compared with the single direct rate held in the point.
void printSweepTable(std::ostream& out, const BenchPoint& point,
                     const std::vector<SweepRow>& rows) {
    out << "Direct vendor loop: " << fixedText(point.direct.framesPerSecond, 1) << " frames/s ("
        << counted(point.direct.threads, "thread") << " on " << counted(point.direct.cards, "card")
        << ")";
    if (const double ideal = idealRate(point.run.units, point.run.deviceTimeMs); ideal > 0.0) {
        out << "; ideal " << fixedText(ideal, 1) << " frames/s, device time "
            << fixedText(*point.run.deviceTimeMs, 3) << " ms";
    }
    out << "\n";
    // Left alignment persists on the stream, but a width applies only to the next output, so each
    // cell sets its own.
    out << std::left << std::setw(11) << "In flight" << std::setw(13) << "Offered f/s"
        << std::setw(12) << "Frames/s" << std::setw(11) << "Of direct" << std::setw(10) << "p50 ms"
        << std::setw(10) << "p99 ms" << std::setw(11) << "p99.9 ms" << std::setw(10) << "Failed"
        << "CPU us/frame\n";
    for (const SweepRow& row : rows) {
        // A direct loop that reached no rate gives a share of 0 instead of a division by zero.
        const double ofDirect = point.direct.framesPerSecond > 0.0
                                    ? row.report.framesPerSecond / point.direct.framesPerSecond
                                    : 0.0;
        // In both swept values 0 is a marker, printed as "unlimited" or "at once". The window is
        // widened to 64 bits before it is multiplied by the threads. Fractional figures are
        // formatted to strings first, so the stream's own precision does not affect them.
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
    // Ends the left alignment so that the caller's later padded output is not shifted.
    out << std::right;
}

}  // namespace QV::Host
