#include "qv_trace_timeline.h"

#include <algorithm>
#include <utility>

namespace QV::Host {
namespace {

using nlohmann::json;

/// The one process of the timeline.
constexpr int kPid = 1;

/// The text of a category: the trace group, that is the name up to its first "::".
std::string categoryOf(const std::string& name) {
    const auto separator = name.find("::");
    return separator == std::string::npos ? std::string("trace") : name.substr(0, separator);
}

/// How many host threads the survey knows up to and including `threadName`, in order of
/// appearance.
int64_t hostNumber(const TraceSurvey& survey, const std::string& threadName) {
    int64_t number = 0;
    for (const auto& name : survey.threadOrder()) {
        const ThreadFacts& thread = survey.facts(name);
        if (thread.host && !thread.pipeline && !thread.scheduling) {
            ++number;
        }
        if (name == threadName) {
            break;
        }
    }
    return number;
}

/// "unit 5 (card 1, core 1) device pipeline [AC]", "host thread 1 [AA]", or the letters.
std::string trackName(const TraceSurvey& survey, const std::string& threadName) {
    const ThreadFacts& thread = survey.facts(threadName);
    const std::string role = thread.pipeline ? "device pipeline" : "scheduling";
    const std::string letters = " [" + threadName + "]";
    if (thread.unit && (thread.pipeline || thread.scheduling)) {
        std::string name = "unit " + std::to_string(*thread.unit);
        if (thread.card && thread.core) {
            name += " (card " + std::to_string(*thread.card) + ", core " +
                    std::to_string(*thread.core) + ")";
        }
        return name + " " + role + letters;
    }
    if (thread.pipeline || thread.scheduling) {
        const std::string card =
            thread.card ? "card " + std::to_string(*thread.card) + " " : std::string();
        return card + role + " thread" + letters;
    }
    if (thread.host) {
        return "host thread " + std::to_string(hostNumber(survey, threadName)) + letters;
    }
    return threadName;
}

/// Host threads first, then every unit's two stages side by side (scheduling, then device
/// pipeline), then threads whose unit is not known, then the rest.
int64_t sortIndex(const TraceSurvey& survey, const std::string& threadName) {
    const ThreadFacts& thread = survey.facts(threadName);
    const int64_t stage = thread.pipeline ? 1 : 0;
    if (thread.unit && (thread.pipeline || thread.scheduling)) {
        return 1000 + 2 * *thread.unit + stage;
    }
    if (thread.pipeline || thread.scheduling) {
        return 1'000'000 + 2 * (thread.card.value_or(0) * 1000 + thread.tid) + stage;
    }
    if (thread.host) {
        return hostNumber(survey, threadName);
    }
    return 2'000'000 + thread.tid;
}

}  // namespace

TimelineBuilder::TimelineBuilder(const std::string& processName, const TraceSurvey& facts,
                                 TraceExportSummary& counts, std::function<void(json&&)> sink)
    : survey(facts), summary(counts), emit(std::move(sink)) {
    emit({{"name", "process_name"},
          {"ph", "M"},
          {"pid", kPid},
          {"tid", 0},
          {"args", {{"name", processName}}}});
    for (const auto& threadName : survey.threadOrder()) {
        const int tid = survey.facts(threadName).tid + 1;
        tracks[threadName].tid = tid;
        emit({{"name", "thread_name"},
              {"ph", "M"},
              {"pid", kPid},
              {"tid", tid},
              {"args", {{"name", trackName(survey, threadName)}}}});
        emit({{"name", "thread_sort_index"},
              {"ph", "M"},
              {"pid", kPid},
              {"tid", tid},
              {"args", {{"sort_index", sortIndex(survey, threadName)}}}});
    }
    summary.tracks = survey.threadOrder().size();
}

void TimelineBuilder::add(uint64_t line, TraceRecord&& record, TraceLineSyntax syntax) {
    Track& track = tracks.at(record.thread);
    PlacedRecord placed{std::move(record), flowStepAt(line)};
    if (syntax == TraceLineSyntax::Json) {
        addJsonRecord(track, std::move(placed));
    } else {
        addTextRecord(track, std::move(placed));
    }
}

void TimelineBuilder::addTextRecord(Track& track, PlacedRecord&& record) {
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
    releaseWhenIdle(track);
}

void TimelineBuilder::addJsonRecord(Track& track, PlacedRecord&& record) {
    if (record.kind != RecordKind::Leave) {
        // An enter or a message: which one is known only when a leave closes it.
        track.pending.push_back(std::move(record));
        return;
    }
    resolveJsonLeave(track, std::move(record));
    releaseWhenIdle(track);
}

void TimelineBuilder::finish() {
    for (const auto& threadName : survey.threadOrder()) {
        Track& track = tracks.at(threadName);
        for (auto& record : track.pending) {
            addInstant(track, std::move(record));
        }
        track.pending.clear();
        for (auto& enter : track.open) {
            json event = eventOf(track, enter, "B");
            hold(track, std::move(event));
            addFlow(track, enter, enter.timestampUs);
            ++summary.openSlices;
        }
        track.open.clear();
        release(track);
    }
}

std::optional<FlowStep> TimelineBuilder::flowStepAt(uint64_t line) {
    const auto& steps = survey.flowSteps();
    while (nextStep < steps.size() && steps[nextStep].line < line) {
        ++nextStep;
    }
    if (nextStep < steps.size() && steps[nextStep].line == line) {
        return steps[nextStep++];
    }
    return std::nullopt;
}

void TimelineBuilder::resolveJsonLeave(Track& track, PlacedRecord&& record) {
    for (size_t index = track.pending.size(); index-- > 0;) {
        if (track.pending[index].name != record.name) {
            continue;
        }
        // Records after the matching enter on the same thread were messages inside the
        // scope (a scope nested inside would have been closed before).
        for (size_t inner = index + 1; inner < track.pending.size(); ++inner) {
            addInstant(track, std::move(track.pending[inner]));
        }
        PlacedRecord enter = std::move(track.pending[index]);
        track.pending.resize(index);
        addSlice(track, enter, record.timestampUs, std::move(record.args));
        return;
    }
    if (record.durationUs.value_or(0.0) > 0.0) {
        // The enter was not captured (the capture started inside the scope).
        PlacedRecord enter = record;
        enter.timestampUs = record.timestampUs - *record.durationUs;
        addSlice(track, enter, record.timestampUs, std::move(record.args));
        return;
    }
    addUnmatchedLeave(track, std::move(record));
}

json TimelineBuilder::eventOf(const Track& track, const TraceRecord& record, const char* phase) {
    json event = {{"name", record.name}, {"cat", categoryOf(record.name)},
                  {"ph", phase},         {"ts", record.timestampUs},
                  {"pid", kPid},         {"tid", track.tid}};
    if (!record.args.empty()) {
        event["args"] = record.args;
    }
    return event;
}

void TimelineBuilder::hold(Track& track, json&& event) {
    track.held.push_back(std::move(event));
}

void TimelineBuilder::releaseWhenIdle(Track& track) {
    if (track.open.empty() && track.pending.empty()) {
        release(track);
    }
}

/// Writes the held events in time order: at one time stamp a slice before the slices it
/// holds (the longer first), flow events after the slice they bind to, instants last.
void TimelineBuilder::release(Track& track) {
    const auto rank = [](const json& event) {
        const auto& phase = event.at("ph").get_ref<const std::string&>();
        return phase == "X" || phase == "B" ? 0 : phase == "i" ? 2 : 1;
    };
    const auto duration = [](const json& event) {
        const auto dur = event.find("dur");
        return dur == event.end() ? 0.0 : dur->get<double>();
    };
    std::stable_sort(track.held.begin(), track.held.end(), [&](const json& a, const json& b) {
        const double at = a.at("ts").get<double>();
        const double bt = b.at("ts").get<double>();
        if (at != bt) {
            return at < bt;
        }
        if (rank(a) != rank(b)) {
            return rank(a) < rank(b);
        }
        return duration(a) > duration(b);
    });
    for (json& event : track.held) {
        emit(std::move(event));
    }
    track.held.clear();
}

/// The flow event that binds the slice of `record` (starting at `startUs`) to its frame's
/// road: "s" at the first slice, "t" between, "f" at the last.
void TimelineBuilder::addFlow(Track& track, const PlacedRecord& record, double startUs) {
    if (!record.flow) {
        return;
    }
    const char phase[2] = {record.flow->phase, 0};
    json event = {{"name", "frame"},
                  {"cat", "frame"},
                  {"ph", phase},
                  {"id", record.flow->flow + 1},
                  {"ts", startUs},
                  {"pid", kPid},
                  {"tid", track.tid},
                  {"bp", "e"},
                  {"args", {{"task_id", survey.taskOfFlow(record.flow->flow)}}}};
    hold(track, std::move(event));
    ++summary.flowEvents;
}

void TimelineBuilder::addSlice(Track& track, const PlacedRecord& enter, double leaveUs,
                               json leaveArgs) {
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
    hold(track, std::move(event));
    addFlow(track, enter, enter.timestampUs);
    ++summary.slices;
}

void TimelineBuilder::closeScope(Track& track, PlacedRecord&& leave) {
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
    PlacedRecord enter = leave;
    enter.timestampUs = leave.timestampUs - leave.durationUs.value_or(0.0);
    addSlice(track, enter, leave.timestampUs, std::move(leave.args));
}

void TimelineBuilder::addInstant(Track& track, PlacedRecord&& record) {
    json event = eventOf(track, record, "i");
    event["s"] = "t";
    hold(track, std::move(event));
    addFlow(track, record, record.timestampUs);
    ++summary.instants;
}

void TimelineBuilder::addUnmatchedLeave(Track& track, PlacedRecord&& record) {
    record.args["unmatched_leave"] = true;
    addInstant(track, std::move(record));
    ++summary.unmatchedLeaves;
}

}  // namespace QV::Host
