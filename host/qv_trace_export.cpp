/*
 * Converts a trace in two passes over one stream: the first fills a survey of the whole input, the
 * second feeds a timeline builder that uses the survey and hands its events to a sink. The two
 * public functions differ in that sink: one collects events in a JSON array, the other writes each
 * to the output at once.
 */
#include "qv_trace_export.h"

#include "qv_trace_record.h"
#include "qv_trace_survey.h"
#include "qv_trace_timeline.h"

#include <functional>
#include <stdexcept>
#include <utility>

namespace QV::Host {
namespace {

using nlohmann::json;

/// Surveys `input`, reads it again from where it started and hands the timeline's events to
/// `sink`.
void convertLines(std::istream& input, const std::string& processName, TraceExportSummary& counts,
                  std::function<void(json&&)> sink) {
    // Remembered instead of assuming 0, so a stream the caller has already advanced is converted
    // from that point.
    const std::istream::pos_type start = input.tellg();
    TraceSurvey survey;
    forEachTraceRecord(input, [&](uint64_t line, TraceRecord&& record, TraceLineSyntax) {
        survey.add(line, record);
    });
    survey.finish();
    // The first pass ends by hitting the end of the input, which leaves the stream failed; without
    // clearing it the seek would fail too.
    input.clear();
    input.seekg(start);
    if (start == std::istream::pos_type(-1) || !input) {
        throw std::runtime_error("trace input cannot be read twice (not a file)");
    }
    TimelineBuilder builder(processName, survey, counts, std::move(sink));
    const TraceLineCounts lines =
        forEachTraceRecord(input, [&](uint64_t line, TraceRecord&& record, TraceLineSyntax syntax) {
            builder.add(line, std::move(record), syntax);
        });
    // Taken from the second pass only, so lines are not counted twice.
    counts.traceLines = lines.records;
    counts.skippedLines = lines.skipped;
    builder.finish();
}

}  // namespace

json exportChromeTrace(std::istream& input, const std::string& processName,
                       TraceExportSummary* summary) {
    TraceExportSummary counts;
    json events = json::array();
    convertLines(input, processName, counts,
                 [&events](json&& event) { events.push_back(std::move(event)); });
    if (summary != nullptr) {
        *summary = counts;
    }
    return json{{"traceEvents", std::move(events)}, {"displayTimeUnit", "ms"}};
}

TraceExportSummary writeChromeTrace(std::istream& input, const std::string& processName,
                                    std::ostream& output) {
    TraceExportSummary counts;
    output << "{\"traceEvents\":[";
    // The separator goes before every event but the first, so no comma trails and a trace without
    // events still closes as valid JSON.
    bool first = true;
    convertLines(input, processName, counts, [&](json&& event) {
        // A text of the trace may hold any bytes (a model file's name, damage); the document
        // stays UTF-8.
        output << (first ? "\n" : ",\n")
               << event.dump(-1, ' ', false, json::error_handler_t::replace);
        first = false;
    });
    output << "\n],\"displayTimeUnit\":\"ms\"}\n";
    return counts;
}

}  // namespace QV::Host
