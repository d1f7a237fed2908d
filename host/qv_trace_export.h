#pragma once
/// Conversion of the plug-in's trace files and captured JSON trace lines into the Chrome
/// trace-event format that timeline viewers (Perfetto, chrome://tracing) open.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <istream>
#include <ostream>
#include <string>

namespace QV::Host {

/// What one conversion found, for the summary line of `qvrun trace-export`.
struct TraceExportSummary {
    size_t traceLines = 0;       ///< lines recognised as trace records (text or JSON)
    size_t skippedLines = 0;     ///< other lines: headers, statistics, program output, damage
    size_t slices = 0;           ///< complete "X" events (matched scopes)
    size_t openSlices = 0;       ///< "B" events: scopes entered but not left in the input
    size_t instants = 0;         ///< "i" events: messages and unmatched leaves
    size_t unmatchedLeaves = 0;  ///< leaves the facility marked with "?" or that matched nothing
    size_t tracks = 0;           ///< distinct thread names
};

/// Reads `input` line by line and returns a Chrome trace-event document
/// {"traceEvents": [...], "displayTimeUnit": "ms"}: one track (tid) per thread name with its
/// "thread_name" metadata, a scope as one complete "X" slice (or a "B" event when its leave is
/// missing), a message as an instant "i" event, time stamps in microseconds. Trace text lines
/// and JSON trace lines may be mixed; every other line is skipped. `processName` names the one
/// process track. Does not throw for malformed input; `summary`, when given, is filled in.
nlohmann::json exportChromeTrace(std::istream& input, const std::string& processName,
                                 TraceExportSummary* summary = nullptr);

/// As `exportChromeTrace`, but writes the document to `output` event by event as the input is
/// read, so that memory stays bounded by the scopes open at a time (a trace file may hold a
/// hundred megabytes). Returns what it found. Does not throw for malformed input.
TraceExportSummary writeChromeTrace(std::istream& input, const std::string& processName,
                                    std::ostream& output);

}  // namespace QV::Host
