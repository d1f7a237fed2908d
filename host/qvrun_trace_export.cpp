// qvrun trace-export: writes a trace file as Chrome trace-event JSON.

#include "qv_host_file.h"
#include "qv_trace_export.h"
#include "qvrun_commands.h"
#include "qvrun_trace_session.h"

#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace QV::Host {

int runTraceExportCommand(const TraceExportOptions& options, std::ostream& out) {
    const std::filesystem::path inputPath(options.input);
    const std::string processName = inputPath.stem().string();

    if (options.output == "-") {
        // Standard output gets the document whole or nothing: a failure must not leave the start
        // of one there for a reader to take.
        std::istringstream input(*readHostFile(inputPath, kTraceInputMaxBytes));
        std::ostringstream document;
        if (writeChromeTrace(input, processName, document).traceLines == 0) {
            throw std::runtime_error(options.input + ": no trace lines found");
        }
        out << document.str() << std::flush;
        return kExitSuccess;
    }
    std::filesystem::path outputPath(options.output);
    if (options.output.empty()) {
        outputPath = inputPath;
        outputPath.replace_extension(inputPath.extension() == ".json" ? ".chrome.json" : ".json");
    }
    const TraceExportSummary summary = exportTraceFile(inputPath, outputPath, processName);
    out << "Wrote " << outputPath.string() << ": " << counted(summary.tracks, "thread") << ", "
        << counted(summary.slices + summary.openSlices, "slice") << ", "
        << counted(summary.instants, "instant");
    if (summary.flowEvents > 0) {
        out << ", " << counted(summary.flowEvents, "flow event");
    }
    if (summary.unmatchedLeaves > 0) {
        out << ", " << counted(summary.unmatchedLeaves, "unmatched leaf", "unmatched leaves");
    }
    out << " (open it in ui.perfetto.dev or chrome://tracing)\n";
    return kExitSuccess;
}

}  // namespace QV::Host
