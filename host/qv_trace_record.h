#pragma once
/// The records of a trace as the trace export reads them back: a line of a trace file (the
/// tracing facility's text format) or a JSON trace line, taken apart into one `TraceRecord`.

#include "qv_trace_line.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace QV::Host {

/// What a record marks, in either format: a scope entered or left, a leave that closes no
/// scope, a message.
using RecordKind = QVTrace::TraceLineKind;

/// The two line formats a trace comes in.
enum class TraceLineSyntax { Text, Json };

/// One trace record as read back from a text or JSON line.
struct TraceRecord {
    RecordKind kind = RecordKind::Message;
    double timestampUs = 0.0;  ///< microseconds since the Unix epoch
    std::string thread;        ///< the recording thread's letters
    std::string name;          ///< the trace point's name
    /// "level", and where the line has them "text", "body" and "timing_distorted_by_flush".
    nlohmann::json args = nlohmann::json::object();
    std::optional<double> durationUs;  ///< the duration a leave line prints
};

/// Takes apart a trace text line as the tracing facility writes it (qv_trace_line.h); false,
/// with `record` in no defined state, when `line` is not one. Never throws but for memory.
bool parseTraceTextLine(std::string_view line, TraceRecord& record);

/// Takes apart a JSON trace line, one object per record:
///   {"@timestamp":"...Z","level":"INFO","thread":"AA","message":"<name>",
///    ["duration_us":<d>,] "body":{...} | "details":"<text>"}
/// Only leaves carry "duration_us": every other line reads as a `RecordKind::Message`, since
/// enters and messages look alike until a leave on the same thread closes the enter. False
/// when `line` is not one, or nests arrays and objects deeper than `kMaxJsonNesting`
/// (qv_json_helpers.h). Never throws but for memory.
bool parseTraceJsonLine(std::string_view line, TraceRecord& record);

/// The record's "text" argument, empty when it has none.
std::string textOf(const TraceRecord& record);

/// How many lines `forEachTraceRecord` read as records and how many it passed over (headers,
/// statistics, program output, damage).
struct TraceLineCounts {
    size_t records = 0;
    size_t skipped = 0;
};

/// Reads every line of `input` and hands each trace record, text or JSON, to
/// `use(lineNumber, TraceRecord&&, TraceLineSyntax)`, lines counted from 1.
template <typename Use>
TraceLineCounts forEachTraceRecord(std::istream& input, Use&& use) {
    TraceLineCounts counts;
    std::string line;
    uint64_t number = 0;
    while (std::getline(input, line)) {
        ++number;
        TraceRecord record;
        if (parseTraceTextLine(line, record)) {
            use(number, std::move(record), TraceLineSyntax::Text);
        } else if (TraceRecord jsonRecord; parseTraceJsonLine(line, jsonRecord)) {
            use(number, std::move(jsonRecord), TraceLineSyntax::Json);
        } else {
            ++counts.skipped;
            continue;
        }
        ++counts.records;
    }
    return counts;
}

}  // namespace QV::Host
