// qvrun trace-export: writes a trace file as Chrome trace-event JSON.

#include "qv_trace_export.h"
#include "qvrun_commands.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

namespace QV::Host {

int runTraceExportCommand(const TraceExportOptions& options, std::ostream& out) {
    std::ifstream input(options.input, std::ios::binary);
    if (!input) {
        throw std::runtime_error("cannot read " + options.input);
    }
    const std::filesystem::path inputPath(options.input);
    TraceExportSummary summary;
    const nlohmann::json document = exportChromeTrace(input, inputPath.stem().string(), &summary);
    if (summary.traceLines == 0) {
        throw std::runtime_error(options.input + ": no trace lines found");
    }

    if (options.output == "-") {
        out << document.dump() << "\n";
        return kExitSuccess;
    }
    std::filesystem::path outputPath(options.output);
    if (options.output.empty()) {
        outputPath = inputPath;
        outputPath.replace_extension(inputPath.extension() == ".json" ? ".chrome.json" : ".json");
    }
    std::ofstream output(outputPath, std::ios::binary | std::ios::trunc);
    output << document.dump() << "\n";
    output.close();
    if (!output) {
        throw std::runtime_error("cannot write " + outputPath.string());
    }
    out << "Wrote " << outputPath.string() << ": " << summary.tracks << " threads, "
        << summary.slices + summary.openSlices << " slices, " << summary.instants << " instants";
    if (summary.unmatchedLeaves > 0) {
        out << ", " << summary.unmatchedLeaves << " unmatched leaves";
    }
    out << " (open it in ui.perfetto.dev or chrome://tracing)\n";
    return kExitSuccess;
}

}  // namespace QV::Host
