// qvrun trace-export: writes a trace file as Chrome trace-event JSON.

#include "qv_trace_export.h"
#include "qvrun_commands.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

namespace QV::Host {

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

    if (options.output == "-") {
        if (writeChromeTrace(input, processName, out).traceLines == 0) {
            throw noTraceLines();
        }
        return kExitSuccess;
    }
    std::filesystem::path outputPath(options.output);
    if (options.output.empty()) {
        outputPath = inputPath;
        outputPath.replace_extension(inputPath.extension() == ".json" ? ".chrome.json" : ".json");
    }
    // Written beside the target and renamed over it, so that a failed export leaves no half file.
    std::filesystem::path temporary = outputPath;
    temporary += ".tmp." + std::to_string(::getpid());
    std::ofstream output(temporary, std::ios::binary | std::ios::trunc);
    if (!output) {
        throw std::runtime_error("cannot write " + outputPath.string());
    }
    const TraceExportSummary summary = writeChromeTrace(input, processName, output);
    output.close();
    std::error_code error;
    if (!output || summary.traceLines == 0) {
        std::filesystem::remove(temporary, error);
        if (summary.traceLines == 0) {
            throw noTraceLines();
        }
        throw std::runtime_error("cannot write " + outputPath.string());
    }
    std::filesystem::rename(temporary, outputPath, error);
    if (error) {
        std::filesystem::remove(temporary, error);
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
