// qvrun trace-export: writes a trace file as Chrome trace-event JSON.

#include "qv_trace_export.h"
#include "qvrun_commands.h"
#include "qvrun_trace_session.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

namespace QV::Host {

// The input is opened first for both kinds of output, so an unreadable file fails before anything
// is written.
int runTraceExportCommand(const TraceExportOptions& options, std::ostream& out) {
    std::ifstream input(options.input, std::ios::binary);
    if (!input) {
        throw std::runtime_error("cannot read " + options.input);
    }
    const std::filesystem::path inputPath(options.input);
    const std::string processName = inputPath.stem().string();
    const auto noTraceLines = [&] {
        return std::runtime_error(options.input + ": no trace lines found");
    };

    // With "-" the JSON goes straight to `out` and no summary follows, which would spoil the
    // document. The check for trace lines can only come after the conversion, which does the
    // counting.
    if (options.output == "-") {
        if (writeChromeTrace(input, processName, out).traceLines == 0) {
            throw noTraceLines();
        }
        return kExitSuccess;
    }
    std::filesystem::path outputPath(options.output);
    if (options.output.empty()) {
        // The default name never equals the input's: "run.log" gives "run.json", while "run.json"
        // gives "run.chrome.json".
        outputPath = inputPath;
        outputPath.replace_extension(inputPath.extension() == ".json" ? ".chrome.json" : ".json");
    }
    // `exportTraceFile` opens the path itself, so this stream has done its work.
    input.close();
    const TraceExportSummary summary = exportTraceFile(inputPath, outputPath, processName);
    // Slices still open at the end are counted with the closed ones.
    out << "Wrote " << outputPath.string() << ": " << summary.tracks << " threads, "
        << summary.slices + summary.openSlices << " slices, " << summary.instants << " instants";
    if (summary.flowEvents > 0) {
        out << ", " << summary.flowEvents << " flow events";
    }
    if (summary.unmatchedLeaves > 0) {
        out << ", " << summary.unmatchedLeaves << " unmatched leaves";
    }
    out << " (open it in ui.perfetto.dev or chrome://tracing)\n";
    return kExitSuccess;
}

}  // namespace QV::Host
