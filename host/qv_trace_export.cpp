#include "qv_trace_export.h"

#include "axelera_task_identity.h"
#include "qv_trace_line.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace QV::Host {
namespace {

using nlohmann::json;

enum class RecordKind { Enter, Leave, UnmatchedLeave, Message };

/// One slice of a frame's road: the input line it starts on, its flow (frame) and its phase.
struct FlowStep {
    uint64_t line = 0;
    uint32_t flow = 0;
    char phase = 't';
};

/// One trace record as read back from a text or JSON line.
struct TraceRecord {
    RecordKind kind = RecordKind::Message;
    double timestampUs = 0.0;
    std::string thread;
    std::string name;
    json args = json::object();
    std::optional<double> durationUs;  // only JSON leave lines carry it without an enter
    std::optional<FlowStep> flow;      // the slice starting here is a step of a frame's road
};

/// The text of a category: the trace group, that is the name up to its first "::".
std::string categoryOf(const std::string& name) {
    const auto separator = name.find("::");
    return separator == std::string::npos ? std::string("trace") : name.substr(0, separator);
}

// A trace text line as the tracing facility writes it (qv_trace_line.h).
bool parseTextLine(std::string_view line, TraceRecord& record) {
    std::optional<QVTrace::ParsedTraceLine> parsed = QVTrace::parseTraceLine(line);
    if (!parsed) {
        return false;
    }
    switch (parsed->kind) {
        case QVTrace::TraceLineKind::Enter:
            record.kind = RecordKind::Enter;
            break;
        case QVTrace::TraceLineKind::Leave:
            record.kind = RecordKind::Leave;
            break;
        case QVTrace::TraceLineKind::UnmatchedLeave:
            record.kind = RecordKind::UnmatchedLeave;
            break;
        case QVTrace::TraceLineKind::Message:
            record.kind = RecordKind::Message;
            break;
    }
    record.timestampUs = parsed->timestampUs;
    record.thread = std::move(parsed->thread);
    record.name = std::move(parsed->name);
    record.durationUs = parsed->durationUs;
    record.args = json::object();
    record.args["level"] = parsed->level;
    if (parsed->text) {
        record.args["text"] = std::move(*parsed->text);
    }
    if (parsed->distorted) {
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
    const std::string_view trimmed = QVTrace::trimTraceBlanks(line);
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

// ---------------------------------------------------------------------------------------------
// What the records tell about threads and frames. The first pass over the input gathers it, so
// that the second can name every track from its first event on and mark each frame's slices
// with the flow that links them.

constexpr std::string_view kSchedulingScope = kAxeleraSchedulingScope;
constexpr std::string_view kPipelineScope = kAxeleraPipelineScope;
constexpr std::string_view kModelLoadScope = kAxeleraModelLoadScope;
// Trace points that only run on a thread calling the plug-in's entry points.
constexpr std::string_view kHostSideScopes[] = {kAxeleraConstructorScope, kAxeleraInitializeScope,
                                                kAxeleraEnumerateDevicesScope,
                                                kAxeleraDeviceStatusScope};
// The keys of the host's submission texts ("job=3, frame=5, submission=12"), which name the frame
// as the back end's task identity does.
constexpr std::string_view kJobKey = AxeleraTaskIdentity::kJobKey;
constexpr std::string_view kFrameKey = AxeleraTaskIdentity::kFrameKey;
constexpr std::string_view kSubmissionKey = "submission";

/// The number after "<key>=" in `text` ("job=3, frame=5, task_id=12 "), if there is one.
std::optional<int64_t> numberAfter(std::string_view text, std::string_view key) {
    for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
        const bool startsWord = at == 0 || text[at - 1] == ' ' || text[at - 1] == ',';
        const size_t valueStart = at + key.size();
        if (!startsWord || valueStart >= text.size() || text[valueStart] != '=') {
            continue;
        }
        int64_t value = 0;
        const char* first = text.data() + valueStart + 1;
        const auto [ptr, ec] = std::from_chars(first, text.data() + text.size(), value);
        if (ec == std::errc() && ptr != first) {
            return value;
        }
    }
    return std::nullopt;
}

std::string textOf(const TraceRecord& record) {
    const auto text = record.args.find("text");
    return text != record.args.end() && text->is_string() ? text->get<std::string>() : "";
}

/// What one recording thread is, as far as its records tell.
struct ThreadFacts {
    int tid = 0;
    bool host = false;        // submits frames or calls the plug-in's entry points
    bool scheduling = false;  // a unit's scheduling thread: takes tasks, pads, delivers
    bool pipeline = false;    // a unit's device pipeline: runs the model on the core
    std::optional<int64_t> unit;
    std::optional<int64_t> card;
    std::optional<int64_t> core;
};

/// The first pass: threads in order of appearance with what they are, and the frames' roads.
/// A road starts at the host's submission (when the host traced it), goes through the unit's
/// scheduling slice and its pipeline slice (both name the task), and ends at the host's
/// callback. Task numbers restart with a new runtime, so a task seen at the scheduling stage a
/// second time starts a new road.
class TraceSurvey {
  public:
    void add(uint64_t line, const TraceRecord& record) {
        ThreadFacts& thread = factsOf(record.thread);
        if (record.kind == RecordKind::Leave || record.kind == RecordKind::UnmatchedLeave) {
            return;
        }
        const int threadIndex = thread.tid;
        if (record.name == kSchedulingScope || record.name == kPipelineScope) {
            const bool scheduling = record.name == kSchedulingScope;
            (scheduling ? thread.scheduling : thread.pipeline) = true;
            const std::string text = textOf(record);
            const auto found = AxeleraTaskIdentity::find(text);
            if (!found || !found->identity) {
                return;
            }
            const AxeleraTaskIdentity::Identity& task = *found->identity;
            const uint32_t flow = roadOf(task.taskId, scheduling, task.job, task.frame);
            (scheduling ? roads[flow].schedulingThread : roads[flow].pipelineThread) = threadIndex;
            addStep(line, flow);
        } else if (record.name == kUnitTracePoint ||
                   (record.name == kSchedulingUnitTracePoint && !thread.host)) {
            // (A scheduling loop that ended by an exception is cleaned up by the thread that
            // destroys its handler, which may be a host thread.)
            const std::string text = textOf(record);
            (record.name == kUnitTracePoint ? thread.pipeline : thread.scheduling) = true;
            thread.unit = numberAfter(text, kAxeleraUnitKey);
            thread.card = numberAfter(text, kAxeleraCardKey);
            thread.core = numberAfter(text, kAxeleraCoreKey);
        } else if (record.name == kModelLoadScope) {
            thread.scheduling = true;
            if (!thread.card) {
                thread.card = AxeleraTraceText::cardOfModelLoad(textOf(record));
            }
        } else if (record.name == kHostSubmitTracePoint) {
            thread.host = true;
            const std::string text = textOf(record);
            const auto submission = numberAfter(text, kSubmissionKey);
            const auto job = numberAfter(text, kJobKey);
            const auto frame = numberAfter(text, kFrameKey);
            if (submission && job && frame) {
                waitingSubmissions[{*job, *frame}].push_back({*submission, line});
            }
        } else if (record.name == kHostCallbackTracePoint) {
            const std::string text = textOf(record);
            const auto submission = numberAfter(text, kSubmissionKey);
            const auto road =
                submission ? roadOfSubmission.find(*submission) : roadOfSubmission.end();
            if (road != roadOfSubmission.end()) {
                addStep(line, road->second);
                roadOfSubmission.erase(road);
            } else if (submission) {
                // Called back before any unit took it (it failed on its way in): it must not
                // start the road of a later frame with the same job and frame number.
                forgetWaitingSubmission(*submission, numberAfter(text, kJobKey),
                                        numberAfter(text, kFrameKey));
            }
        } else if (std::find(std::begin(kHostSideScopes), std::end(kHostSideScopes), record.name) !=
                   std::end(kHostSideScopes)) {
            thread.host = true;
        }
    }

    /// Ends the pass: phases of the flow steps, units of scheduling threads from the pipeline
    /// thread they handed a task to, track names and sort indexes.
    void finish() {
        std::stable_sort(steps.begin(), steps.end(),
                         [](const FlowStep& a, const FlowStep& b) { return a.line < b.line; });
        std::vector<uint32_t> seen(roads.size(), 0);
        for (FlowStep& step : steps) {
            const uint32_t count = roads[step.flow].steps;
            const uint32_t index = seen[step.flow]++;
            step.phase = index == 0 ? 's' : index + 1 == count ? 'f' : 't';
        }
        // Roads with a single slice have nothing to link.
        std::erase_if(steps, [&](const FlowStep& step) { return roads[step.flow].steps < 2; });
        for (const Road& road : roads) {
            if (road.schedulingThread < 0 || road.pipelineThread < 0) {
                continue;
            }
            ThreadFacts& scheduling = threads.at(order[static_cast<size_t>(road.schedulingThread)]);
            const ThreadFacts& pipeline =
                threads.at(order[static_cast<size_t>(road.pipelineThread)]);
            if (!scheduling.unit && pipeline.unit) {
                scheduling.unit = pipeline.unit;
                scheduling.card = pipeline.card;
                scheduling.core = pipeline.core;
            }
        }
        waitingSubmissions.clear();
        roadOfSubmission.clear();
        roadOfTask.clear();
    }

    const std::vector<std::string>& threadOrder() const { return order; }
    const ThreadFacts& facts(const std::string& threadName) const { return threads.at(threadName); }
    const std::vector<FlowStep>& flowSteps() const { return steps; }
    uint64_t taskOfFlow(uint32_t flow) const { return roads[flow].task; }

    /// "unit 5 (card 1, core 1) device pipeline [AC]", "host thread 1 [AA]", or the letters.
    std::string trackName(const std::string& threadName) const {
        const ThreadFacts& thread = threads.at(threadName);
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
            return "host thread " + std::to_string(hostNumber(threadName)) + letters;
        }
        return threadName;
    }

    /// Host threads first, then every unit's two stages side by side (scheduling, then device
    /// pipeline), then threads whose unit is not known, then the rest.
    int64_t sortIndex(const std::string& threadName) const {
        const ThreadFacts& thread = threads.at(threadName);
        const int64_t stage = thread.pipeline ? 1 : 0;
        if (thread.unit && (thread.pipeline || thread.scheduling)) {
            return 1000 + 2 * *thread.unit + stage;
        }
        if (thread.pipeline || thread.scheduling) {
            return 1'000'000 + 2 * (thread.card.value_or(0) * 1000 + thread.tid) + stage;
        }
        if (thread.host) {
            return hostNumber(threadName);
        }
        return 2'000'000 + thread.tid;
    }

  private:
    struct Road {
        uint64_t task = 0;
        uint32_t steps = 0;
        bool scheduled = false;
        bool piped = false;
        int schedulingThread = -1;
        int pipelineThread = -1;
    };
    struct Submission {
        int64_t number = 0;
        uint64_t line = 0;
    };

    ThreadFacts& factsOf(const std::string& threadName) {
        auto [position, inserted] = threads.try_emplace(threadName);
        if (inserted) {
            position->second.tid = static_cast<int>(order.size());
            order.push_back(threadName);
        }
        return position->second;
    }

    int64_t hostNumber(const std::string& threadName) const {
        int64_t number = 0;
        for (const auto& name : order) {
            const ThreadFacts& thread = threads.at(name);
            if (thread.host && !thread.pipeline && !thread.scheduling) {
                ++number;
            }
            if (name == threadName) {
                break;
            }
        }
        return number;
    }

    uint32_t roadOf(uint64_t task, bool scheduling, std::optional<int64_t> job,
                    std::optional<int64_t> frame) {
        auto known = roadOfTask.find(task);
        const bool fresh = known == roadOfTask.end() || (scheduling ? roads[known->second].scheduled
                                                                    : roads[known->second].piped);
        if (fresh) {
            const auto flow = static_cast<uint32_t>(roads.size());
            roads.push_back(Road{});
            roads.back().task = task;
            roadOfTask[task] = flow;
            // The oldest submission of this job and frame not yet on a road started it.
            if (job && frame) {
                auto waiting = waitingSubmissions.find({*job, *frame});
                if (waiting != waitingSubmissions.end() && !waiting->second.empty()) {
                    const Submission submission = waiting->second.front();
                    waiting->second.pop_front();
                    if (waiting->second.empty()) {
                        waitingSubmissions.erase(waiting);
                    }
                    roadOfSubmission[submission.number] = flow;
                    addStep(submission.line, flow);
                }
            }
            known = roadOfTask.find(task);
        }
        Road& road = roads[known->second];
        (scheduling ? road.scheduled : road.piped) = true;
        return known->second;
    }

    void forgetWaitingSubmission(int64_t number, std::optional<int64_t> job,
                                 std::optional<int64_t> frame) {
        if (!job || !frame) {
            return;
        }
        const auto waiting = waitingSubmissions.find({*job, *frame});
        if (waiting == waitingSubmissions.end()) {
            return;
        }
        std::erase_if(waiting->second,
                      [&](const Submission& submission) { return submission.number == number; });
        if (waiting->second.empty()) {
            waitingSubmissions.erase(waiting);
        }
    }

    void addStep(uint64_t line, uint32_t flow) {
        steps.push_back({line, flow, 't'});
        ++roads[flow].steps;
    }

    std::map<std::string, ThreadFacts> threads;
    std::vector<std::string> order;
    std::vector<Road> roads;
    std::vector<FlowStep> steps;
    std::unordered_map<uint64_t, uint32_t> roadOfTask;
    std::map<std::pair<int64_t, int64_t>, std::deque<Submission>> waitingSubmissions;
    std::unordered_map<int64_t, uint32_t> roadOfSubmission;
};

// ---------------------------------------------------------------------------------------------

/// Collects records into trace events, one track per thread. Events of a thread inside a scope
/// are held until its outermost scope closes and then written in time order, so that every
/// track's events come in order of their time stamps (a slice is complete only at its leave,
/// after the slices inside it).
class TimelineBuilder {
  public:
    /// Events go to `sink` as they are complete, so that memory stays bounded by what the open
    /// scopes hold.
    TimelineBuilder(const std::string& processName, const TraceSurvey& facts,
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
                  {"args", {{"name", survey.trackName(threadName)}}}});
            emit({{"name", "thread_sort_index"},
                  {"ph", "M"},
                  {"pid", kPid},
                  {"tid", tid},
                  {"args", {{"sort_index", survey.sortIndex(threadName)}}}});
        }
        summary.tracks = survey.threadOrder().size();
    }

    void addTextRecord(uint64_t line, TraceRecord&& record) {
        Track& track = trackOf(record.thread);
        record.flow = flowStepAt(line);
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

    void addJsonRecord(uint64_t line, TraceRecord&& record) {
        Track& track = trackOf(record.thread);
        record.flow = flowStepAt(line);
        if (record.kind != RecordKind::Leave) {
            // An enter or a message: which one is known only when a leave closes it.
            track.pending.push_back(std::move(record));
            return;
        }
        resolveJsonLeave(track, std::move(record));
        releaseWhenIdle(track);
    }

    /// Emits what is still pending or open.
    void finish() {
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

  private:
    static constexpr int kPid = 1;

    struct Track {
        int tid = 0;
        std::vector<TraceRecord> open;     // text input: scopes entered and not yet left
        std::vector<TraceRecord> pending;  // JSON input: enters or messages not yet resolved
        std::vector<json> held;            // events waiting for the outermost scope to close
    };

    Track& trackOf(const std::string& threadName) { return tracks.at(threadName); }

    std::optional<FlowStep> flowStepAt(uint64_t line) {
        const auto& steps = survey.flowSteps();
        while (nextStep < steps.size() && steps[nextStep].line < line) {
            ++nextStep;
        }
        if (nextStep < steps.size() && steps[nextStep].line == line) {
            return steps[nextStep++];
        }
        return std::nullopt;
    }

    void resolveJsonLeave(Track& track, TraceRecord&& record) {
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

    static json eventOf(const Track& track, const TraceRecord& record, const char* phase) {
        json event = {{"name", record.name}, {"cat", categoryOf(record.name)},
                      {"ph", phase},         {"ts", record.timestampUs},
                      {"pid", kPid},         {"tid", track.tid}};
        if (!record.args.empty()) {
            event["args"] = record.args;
        }
        return event;
    }

    void hold(Track& track, json&& event) { track.held.push_back(std::move(event)); }

    void releaseWhenIdle(Track& track) {
        if (track.open.empty() && track.pending.empty()) {
            release(track);
        }
    }

    /// Writes the held events in time order: at one time stamp a slice before the slices it
    /// holds (the longer first), flow events after the slice they bind to, instants last.
    void release(Track& track) {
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
    void addFlow(Track& track, const TraceRecord& record, double startUs) {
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

    void addSlice(Track& track, const TraceRecord& enter, double leaveUs, json leaveArgs) {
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

    void addInstant(Track& track, TraceRecord&& record) {
        json event = eventOf(track, record, "i");
        event["s"] = "t";
        hold(track, std::move(event));
        addFlow(track, record, record.timestampUs);
        ++summary.instants;
    }

    void addUnmatchedLeave(Track& track, TraceRecord&& record) {
        record.args["unmatched_leave"] = true;
        addInstant(track, std::move(record));
        ++summary.unmatchedLeaves;
    }

    const TraceSurvey& survey;
    TraceExportSummary& summary;
    std::function<void(json&&)> emit;
    std::map<std::string, Track> tracks;
    size_t nextStep = 0;
};

/// Reads every line of `input` and hands each trace record to `use` with its line number.
template <typename Use>
void forEachRecord(std::istream& input, TraceExportSummary* counts, Use&& use) {
    std::string line;
    uint64_t number = 0;
    while (std::getline(input, line)) {
        ++number;
        TraceRecord record;
        if (parseTextLine(line, record)) {
            use(number, std::move(record), false);
        } else if (TraceRecord jsonRecord; parseJsonLine(line, jsonRecord)) {
            use(number, std::move(jsonRecord), true);
        } else {
            if (counts != nullptr) {
                ++counts->skippedLines;
            }
            continue;
        }
        if (counts != nullptr) {
            ++counts->traceLines;
        }
    }
}

void convertLines(std::istream& input, const std::string& processName, TraceExportSummary& counts,
                  std::function<void(json&&)> sink) {
    const std::istream::pos_type start = input.tellg();
    TraceSurvey survey;
    forEachRecord(input, nullptr,
                  [&](uint64_t line, TraceRecord&& record, bool) { survey.add(line, record); });
    survey.finish();
    input.clear();
    input.seekg(start);
    if (start == std::istream::pos_type(-1) || !input) {
        throw std::runtime_error("trace input cannot be read twice (not a file)");
    }
    TimelineBuilder builder(processName, survey, counts, std::move(sink));
    forEachRecord(input, &counts, [&](uint64_t line, TraceRecord&& record, bool fromJson) {
        if (fromJson) {
            builder.addJsonRecord(line, std::move(record));
        } else {
            builder.addTextRecord(line, std::move(record));
        }
    });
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
