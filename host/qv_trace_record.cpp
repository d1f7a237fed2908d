/*
 * Turns one line of either trace format into a `TraceRecord`. Text lines go through the shared
 * `QVTrace` parser and JSON lines are read here, and both fill the same fields. A parser that
 * returns false may have filled part of the record, which is why `forEachTraceRecord` gives the
 * JSON attempt a fresh one.
 */
#include "qv_trace_record.h"

#include "qv_json_helpers.h"

#include <cstdio>
#include <ctime>

namespace QV::Host {
namespace {

using nlohmann::json;

/// Microseconds since the epoch of "YYYY-MM-DDTHH:MM:SS.uuuuuuZ".
bool parseIsoTimestamp(const std::string& text, double& microseconds) {
    std::tm parts{};
    int fraction = 0;
    char zone = 0;
    // All eight conversions must succeed, the last taking the zone letter, so a stamp cut short or
    // with an offset in place of "Z" is refused.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6d%c", &parts.tm_year, &parts.tm_mon,
                    &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &fraction,
                    &zone) != 8 ||
        zone != 'Z') {
        return false;
    }
    // `tm` counts years from 1900 and months from 0: 2024-03 is stored as 124 and 2.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    // `timegm` reads the parts as UTC, where `mktime` would apply the local time zone.
    const time_t seconds = timegm(&parts);
    microseconds = static_cast<double>(seconds) * 1e6 + fraction;
    return true;
}

}  // namespace

bool parseTraceTextLine(std::string_view line, TraceRecord& record) {
    std::optional<QVTrace::ParsedTraceLine> parsed = QVTrace::parseTraceLine(line);
    if (!parsed) {
        return false;
    }
    record.kind = parsed->kind;
    record.timestampUs = parsed->timestampUs;
    record.thread = std::move(parsed->thread);
    record.name = std::move(parsed->name);
    record.durationUs = parsed->durationUs;
    record.args = json::object();
    record.args["level"] = parsed->level;
    if (parsed->text) {
        record.args["text"] = std::move(*parsed->text);
    }
    // Set only when true, so a missing key means undistorted timing.
    if (parsed->distorted) {
        record.args["timing_distorted_by_flush"] = true;
    }
    return true;
}

bool parseTraceJsonLine(std::string_view line, TraceRecord& record) {
    const std::string_view trimmed = QVTrace::trimTraceBlanks(line);
    // Ordinary program output is turned away here before the JSON parser runs.
    if (trimmed.empty() || trimmed.front() != '{') {
        return false;
    }
    // The parser and the document's destructor keep their nesting on the heap, but copying the
    // body recurses once per level: a line nested past the limit is damage, not a record (the
    // facility's bodies are a few levels deep).
    const json object = json::parse(trimmed, nullptr, false);
    // With exceptions switched off, a syntax error yields a discarded value, which is not an
    // object and so fails here.
    if (!object.is_object() || !QV::detail::nestsWithin(object, kMaxJsonNesting)) {
        return false;
    }
    const auto stamp = object.find("@timestamp");
    const auto thread = object.find("thread");
    const auto message = object.find("message");
    if (stamp == object.end() || !stamp->is_string() || thread == object.end() ||
        !thread->is_string() || message == object.end() || !message->is_string() ||
        !parseIsoTimestamp(stamp->get<std::string>(), record.timestampUs)) {
        return false;
    }
    record.thread = thread->get<std::string>();
    record.name = message->get<std::string>();
    record.args = json::object();
    if (const auto level = object.find("level"); level != object.end()) {
        record.args["level"] = *level;
    }
    // An empty body tells nothing and is left out of the arguments.
    if (const auto body = object.find("body"); body != object.end() && *body != json::object()) {
        record.args["body"] = *body;
    }
    if (const auto details = object.find("details"); details != object.end()) {
        record.args["text"] = *details;
    }
    const auto duration = object.find("duration_us");
    if (duration != object.end() && duration->is_number()) {
        record.kind = RecordKind::Leave;
        record.durationUs = duration->get<double>();
    } else {
        record.kind = RecordKind::Message;
    }
    // An empty thread or name is refused only now, with the record already filled.
    return !record.thread.empty() && !record.name.empty();
}

std::string textOf(const TraceRecord& record) {
    // "details" of a JSON line is stored whatever its type, so a "text" that is not a string reads
    // as empty.
    const auto text = record.args.find("text");
    return text != record.args.end() && text->is_string() ? text->get<std::string>() : "";
}

}  // namespace QV::Host
