#include "qv_trace_export.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace QV::Host {
namespace {

using nlohmann::json;

enum class RecordKind { Enter, Leave, UnmatchedLeave, Message };

/// One trace record as read back from a text or JSON line.
struct TraceRecord {
    RecordKind kind = RecordKind::Message;
    double timestampUs = 0.0;
    std::string thread;
    std::string name;
    json args = json::object();
    std::optional<double> durationUs;  // only JSON leave lines carry it without an enter
};

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

template <typename T>
bool parseNumber(std::string_view text, T& value) {
    text = trimBlanks(text);
    if (text.empty()) {
        return false;
    }
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end;
}

/// The text of a category: the trace group, that is the name up to its first "::".
std::string categoryOf(const std::string& name) {
    const auto separator = name.find("::");
    return separator == std::string::npos ? std::string("trace") : name.substr(0, separator);
}

// A trace text line is produced by the format
//   "%c%6lld.%08.1f :%10.1f] %2s [%1u] %s%*s %s%s%s\n"
// first character '[' or '*' (the producer waited for ring space), seconds, microseconds within
// the second, the delta, the two-letter thread name, the level, "?" for an unmatched leave, the
// mark "/", "\" or "-" right-justified in a field one wider than the nesting depth, the name,
// ": " and the text when there is one, and "  <-- <duration> usec" on a matched leave.
bool parseTextLine(std::string_view line, TraceRecord& record) {
    if (line.size() < 2 || (line.front() != '[' && line.front() != '*')) {
        return false;
    }
    const bool distorted = line.front() == '*';
    const auto deltaStart = line.find(" :");
    const auto threadStart = line.find("] ");
    if (deltaStart == std::string_view::npos || threadStart == std::string_view::npos ||
        threadStart < deltaStart) {
        return false;
    }
    const std::string_view stamp = line.substr(1, deltaStart - 1);
    const auto dot = stamp.find('.');
    long long seconds = 0;
    double microseconds = 0.0;
    double deltaUs = 0.0;
    if (dot == std::string_view::npos || !parseNumber(stamp.substr(0, dot), seconds) ||
        !parseNumber(stamp.substr(dot + 1), microseconds) ||
        !parseNumber(line.substr(deltaStart + 2, threadStart - deltaStart - 2), deltaUs)) {
        return false;
    }
    std::string_view rest = line.substr(threadStart + 2);
    const auto levelStart = rest.find(" [");
    const auto levelEnd = rest.find("] ");
    if (levelStart == std::string_view::npos || levelEnd == std::string_view::npos ||
        levelEnd < levelStart) {
        return false;
    }
    record.thread = std::string(trimBlanks(rest.substr(0, levelStart)));
    unsigned level = 0;
    if (record.thread.empty() ||
        !parseNumber(rest.substr(levelStart + 2, levelEnd - levelStart - 2), level)) {
        return false;
    }
    rest = rest.substr(levelEnd + 2);
    const bool unmatched = !rest.empty() && rest.front() == '?';
    if (unmatched) {
        rest.remove_prefix(1);
    }
    while (!rest.empty() && rest.front() == ' ') {
        rest.remove_prefix(1);
    }
    if (rest.size() < 2 || rest[1] != ' ') {
        return false;
    }
    switch (rest.front()) {
        case '/':
            record.kind = RecordKind::Enter;
            break;
        case '\\':
            record.kind = unmatched ? RecordKind::UnmatchedLeave : RecordKind::Leave;
            break;
        case '-':
            record.kind = RecordKind::Message;
            break;
        default:
            return false;
    }
    rest.remove_prefix(2);
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) {
        rest.remove_suffix(1);
    }
    if (record.kind == RecordKind::Leave) {
        // The duration suffix is only written on matched leaves, so it is stripped there alone
        // and a text that happens to contain "<--" elsewhere stays whole.
        const auto suffix = rest.rfind("  <-- ");
        if (suffix != std::string_view::npos && rest.size() >= 5 &&
            rest.substr(rest.size() - 5) == " usec") {
            double durationUs = 0.0;
            if (parseNumber(rest.substr(suffix + 6, rest.size() - 5 - suffix - 6), durationUs)) {
                record.durationUs = durationUs;
                rest = rest.substr(0, suffix);
            }
        }
    }
    const auto textStart = rest.find(": ");
    record.name = std::string(rest.substr(0, textStart));
    if (record.name.empty()) {
        return false;
    }
    record.timestampUs = static_cast<double>(seconds) * 1e6 + microseconds;
    record.args = json::object();
    record.args["level"] = level;
    if (textStart != std::string_view::npos) {
        record.args["text"] = std::string(rest.substr(textStart + 2));
    }
    if (distorted) {
        record.args["timing_distorted_by_flush"] = true;
    }
    return true;
}

/// Microseconds since the epoch of "YYYY-MM-DDTHH:MM:SS.uuuuuuZ".
bool parseIsoTimestamp(const std::string& text, double& microseconds) {
    std::tm parts{};
    int fraction = 0;
    char zone = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6d%c", &parts.tm_year, &parts.tm_mon,
                    &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &fraction,
                    &zone) != 8 ||
        zone != 'Z') {
        return false;
    }
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    const time_t seconds = timegm(&parts);
    microseconds = static_cast<double>(seconds) * 1e6 + fraction;
    return true;
}

// A JSON trace line is one object per record:
//   {"@timestamp":"...Z","level":"INFO","thread":"AA","message":"<name>",
//    ["duration_us":<d>,] "body":{...} | "details":"<text>"}
// Only leaves carry "duration_us"; enters and messages look alike and are told apart by the
// leave that later closes an enter on the same thread.
bool parseJsonLine(std::string_view line, TraceRecord& record) {
    const std::string_view trimmed = trimBlanks(line);
    if (trimmed.empty() || trimmed.front() != '{') {
        return false;
    }
    const json object = json::parse(trimmed, nullptr, false);
    if (!object.is_object()) {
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
    return !record.thread.empty() && !record.name.empty();
}

/// Collects records into trace events, one track per thread name.
class TimelineBuilder {
  public:
    /// Events go to `sink` as they are complete, so that memory stays bounded by the open scopes.
    TimelineBuilder(const std::string& processName, TraceExportSummary& counts,
                    std::function<void(json&&)> sink)
        : summary(counts), emit(std::move(sink)) {
        emit({{"name", "process_name"},
              {"ph", "M"},
              {"pid", kPid},
              {"tid", 0},
              {"args", {{"name", processName}}}});
    }

    void addTextRecord(TraceRecord&& record) {
        Track& track = trackOf(record.thread);
        switch (record.kind) {
            case RecordKind::Enter:
                track.open.push_back(std::move(record));
                break;
            case RecordKind::Leave:
                closeScope(track, std::move(record));
                break;
            case RecordKind::UnmatchedLeave:
                addUnmatchedLeave(track, std::move(record));
                break;
            case RecordKind::Message:
                addInstant(track, std::move(record));
                break;
        }
    }

    void addJsonRecord(TraceRecord&& record) {
        Track& track = trackOf(record.thread);
        if (record.kind != RecordKind::Leave) {
            // An enter or a message: which one is known only when a leave closes it.
            track.pending.push_back(std::move(record));
            return;
        }
        for (size_t index = track.pending.size(); index-- > 0;) {
            if (track.pending[index].name != record.name) {
                continue;
            }
            // Records after the matching enter on the same thread were messages inside the
            // scope (a scope nested inside would have been closed before).
            for (size_t inner = index + 1; inner < track.pending.size(); ++inner) {
                addInstant(track, std::move(track.pending[inner]));
            }
            TraceRecord enter = std::move(track.pending[index]);
            track.pending.resize(index);
            addSlice(track, enter, record.timestampUs, std::move(record.args));
            return;
        }
        if (record.durationUs.value_or(0.0) > 0.0) {
            // The enter was not captured (the capture started inside the scope).
            TraceRecord enter = record;
            enter.timestampUs = record.timestampUs - *record.durationUs;
            addSlice(track, enter, record.timestampUs, std::move(record.args));
            return;
        }
        addUnmatchedLeave(track, std::move(record));
    }

    /// Emits what is still pending or open.
    void finish() {
        for (const auto& threadName : trackOrder) {
            Track& track = tracks.at(threadName);
            for (auto& record : track.pending) {
                addInstant(track, std::move(record));
            }
            track.pending.clear();
            for (auto& enter : track.open) {
                json event = eventOf(track, enter, "B");
                emit(std::move(event));
                ++summary.openSlices;
            }
            track.open.clear();
        }
        summary.tracks = trackOrder.size();
    }

  private:
    static constexpr int kPid = 1;

    struct Track {
        int tid = 0;
        std::vector<TraceRecord> open;     // text input: scopes entered and not yet left
        std::vector<TraceRecord> pending;  // JSON input: enters or messages not yet resolved
    };

    Track& trackOf(const std::string& threadName) {
        auto [position, inserted] = tracks.try_emplace(threadName);
        if (inserted) {
            position->second.tid = static_cast<int>(trackOrder.size()) + 1;
            trackOrder.push_back(threadName);
            emit({{"name", "thread_name"},
                  {"ph", "M"},
                  {"pid", kPid},
                  {"tid", position->second.tid},
                  {"args", {{"name", threadName}}}});
            emit({{"name", "thread_sort_index"},
                  {"ph", "M"},
                  {"pid", kPid},
                  {"tid", position->second.tid},
                  {"args", {{"sort_index", position->second.tid}}}});
        }
        return position->second;
    }

    static json eventOf(const Track& track, const TraceRecord& record, const char* phase) {
        json event = {{"name", record.name}, {"cat", categoryOf(record.name)},
                      {"ph", phase},         {"ts", record.timestampUs},
                      {"pid", kPid},         {"tid", track.tid}};
        if (!record.args.empty()) {
            event["args"] = record.args;
        }
        return event;
    }

    void addSlice(const Track& track, const TraceRecord& enter, double leaveUs, json leaveArgs) {
        json event = eventOf(track, enter, "X");
        // The duration is taken from the two time stamps, not from the printed duration, so that
        // nested slices, rounded the same way, stay inside their parents.
        event["dur"] = std::max(0.0, leaveUs - enter.timestampUs);
        if (leaveArgs.contains("text") || leaveArgs.contains("body")) {
            json& args = event["args"];
            for (const char* key : {"text", "body"}) {
                if (leaveArgs.contains(key)) {
                    args[std::string("leave_") + key] = std::move(leaveArgs[key]);
                }
            }
        }
        emit(std::move(event));
        ++summary.slices;
    }

    void closeScope(Track& track, TraceRecord&& leave) {
        for (size_t index = track.open.size(); index-- > 0;) {
            if (track.open[index].name != leave.name) {
                continue;
            }
            // Scopes above the match lost their leave lines: they end where their parent ends.
            while (track.open.size() > index + 1) {
                addSlice(track, track.open.back(), leave.timestampUs, json::object());
                track.open.pop_back();
            }
            addSlice(track, track.open.back(), leave.timestampUs, std::move(leave.args));
            track.open.pop_back();
            return;
        }
        // The enter lies before this file (a rotated file keeps the worker's open scopes), so the
        // printed duration places the slice.
        TraceRecord enter = leave;
        enter.timestampUs = leave.timestampUs - leave.durationUs.value_or(0.0);
        addSlice(track, enter, leave.timestampUs, std::move(leave.args));
    }

    void addInstant(const Track& track, TraceRecord&& record) {
        json event = eventOf(track, record, "i");
        event["s"] = "t";
        emit(std::move(event));
        ++summary.instants;
    }

    void addUnmatchedLeave(const Track& track, TraceRecord&& record) {
        record.args["unmatched_leave"] = true;
        addInstant(track, std::move(record));
        ++summary.unmatchedLeaves;
    }

    TraceExportSummary& summary;
    std::function<void(json&&)> emit;
    std::map<std::string, Track> tracks;
    std::vector<std::string> trackOrder;
};

void convertLines(std::istream& input, const std::string& processName, TraceExportSummary& counts,
                  std::function<void(json&&)> sink) {
    TimelineBuilder builder(processName, counts, std::move(sink));
    std::string line;
    while (std::getline(input, line)) {
        TraceRecord record;
        if (parseTextLine(line, record)) {
            builder.addTextRecord(std::move(record));
            ++counts.traceLines;
        } else if (TraceRecord jsonRecord; parseJsonLine(line, jsonRecord)) {
            builder.addJsonRecord(std::move(jsonRecord));
            ++counts.traceLines;
        } else {
            ++counts.skippedLines;
        }
    }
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
    bool first = true;
    convertLines(input, processName, counts, [&](json&& event) {
        output << (first ? "\n" : ",\n") << event.dump();
        first = false;
    });
    output << "\n],\"displayTimeUnit\":\"ms\"}\n";
    return counts;
}

}  // namespace QV::Host
