#pragma once
/// Conversion of the plug-in's trace files and captured JSON trace lines into the Chrome
/// trace-event format that timeline viewers (Perfetto, chrome://tracing) open.

#include "axelera_trace_names.h"
#include "qv_host_trace_names.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <istream>
#include <ostream>
#include <string>

namespace QV::Host {

/// The messages each device pipeline thread records as it starts and each unit's scheduling
/// thread as its loop ends, with the text AXELERA_UNIT_TRACE_FORMAT: they name those tracks.
inline constexpr const char* kUnitTracePoint = kAxeleraPipelineUnitMessage;
inline constexpr const char* kSchedulingUnitTracePoint = kAxeleraSchedulingUnitMessage;
// The host's own trace points, kHostSubmitTracePoint and kHostCallbackTracePoint, come from
// qv_host_trace_names.h.

/// What one conversion found, for the summary line of `qvrun trace-export`.
struct TraceExportSummary {
    size_t traceLines = 0;       ///< lines recognised as trace records (text or JSON)
    size_t skippedLines = 0;     ///< other lines: headers, statistics, program output, damage
    size_t slices = 0;           ///< complete "X" events (matched scopes)
    size_t openSlices = 0;       ///< "B" events: scopes entered but not left in the input
    size_t instants = 0;         ///< "i" events: messages and unmatched leaves
    size_t unmatchedLeaves = 0;  ///< leaves the facility marked with "?" or that matched nothing
    size_t tracks = 0;           ///< distinct thread names
    size_t flowEvents = 0;       ///< "s", "t" and "f" events linking the slices of frames
};

/// Reads `input` twice, line by line, and returns a Chrome trace-event document
/// {"traceEvents": [...], "displayTimeUnit": "ms"}:
/// - one track (tid) per recording thread, named by what it is ("host thread 1 [AA]",
///   "unit 5 (card 1, core 1) scheduling [AC]", "unit 5 (card 1, core 1) device pipeline [AD]",
///   or the thread's letters when its records do not tell), in "thread_name" and
///   "thread_sort_index" metadata at the start: host threads first, then each unit's two
///   stages side by side;
/// - a scope as one complete "X" slice (or a "B" event when its leave is missing), a message as
///   an instant "i" event, time stamps in microseconds, in time order on every track;
/// - the slices of one frame (the host's submission and callback when traced, the unit's
///   scheduling and pipeline slices, which name the task) linked by flow events "s", "t", "f"
///   with one id per frame, bound to the enclosing slice.
/// Trace text lines and JSON trace lines may be mixed; every other line is skipped.
/// `processName` names the one process track. `input` must be seekable (a file or a string
/// stream): throws `std::runtime_error` when it cannot be read a second time. Does not throw
/// for malformed input; `summary`, when given, is filled in. Texts keep the bytes of the input,
/// which need not be UTF-8: dump the document with `error_handler_t::replace`.
nlohmann::json exportChromeTrace(std::istream& input, const std::string& processName,
                                 TraceExportSummary* summary = nullptr);

/// As `exportChromeTrace`, but writes the document to `output` event by event as the input is
/// read, so that memory stays bounded by what the scopes open at a time hold, beside a few bytes
/// per frame (a trace file may hold a hundred megabytes). A byte that is not UTF-8 is written
/// as U+FFFD. Returns what it found.
TraceExportSummary writeChromeTrace(std::istream& input, const std::string& processName,
                                    std::ostream& output);

}  // namespace QV::Host
