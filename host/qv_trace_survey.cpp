#include "qv_trace_survey.h"

#include "axelera_trace_names.h"
#include "qv_host_trace_names.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <string_view>
#include <system_error>

namespace QV::Host {
namespace {

constexpr std::string_view kSchedulingScope = kAxeleraSchedulingScope;
constexpr std::string_view kPipelineScope = kAxeleraPipelineScope;
constexpr std::string_view kModelLoadScope = kAxeleraModelLoadScope;
constexpr std::string_view kPipelineUnitMessage = kAxeleraPipelineUnitMessage;
constexpr std::string_view kSchedulingUnitMessage = kAxeleraSchedulingUnitMessage;
// Trace points that only run on a thread calling the plug-in's entry points.
constexpr std::string_view kHostSideScopes[] = {kAxeleraConstructorScope, kAxeleraInitializeScope,
                                                kAxeleraEnumerateDevicesScope,
                                                kAxeleraDeviceStatusScope};
// The keys of the host's submission texts ("job=3, frame=5, submission=12"), which name the frame
// as the back end's task identity does.
constexpr std::string_view kJobKey = AxeleraTaskIdentity::kJobKey;
constexpr std::string_view kFrameKey = AxeleraTaskIdentity::kFrameKey;

/// `number` when an int holds it, as it holds the back end's unit, card and core numbers;
/// nothing otherwise: a text not written by the back end may hold any number, and the timeline
/// computes with these.
std::optional<int64_t> placeNumber(std::optional<int64_t> number) {
    if (number && (*number < std::numeric_limits<int32_t>::min() ||
                   *number > std::numeric_limits<int32_t>::max())) {
        return std::nullopt;
    }
    return number;
}

}  // namespace

void TraceSurvey::add(uint64_t line, const TraceRecord& record) {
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
    } else if (record.name == kPipelineUnitMessage ||
               (record.name == kSchedulingUnitMessage && !thread.host)) {
        // (A scheduling loop that ended by an exception is cleaned up by the thread that
        // destroys its handler, which may be a host thread.)
        const std::string text = textOf(record);
        (record.name == kPipelineUnitMessage ? thread.pipeline : thread.scheduling) = true;
        thread.unit = placeNumber(AxeleraTraceText::numberAfter(text, kAxeleraUnitKey));
        thread.card = placeNumber(AxeleraTraceText::numberAfter(text, kAxeleraCardKey));
        thread.core = placeNumber(AxeleraTraceText::numberAfter(text, kAxeleraCoreKey));
    } else if (record.name == kModelLoadScope) {
        thread.scheduling = true;
        if (!thread.card) {
            thread.card = placeNumber(AxeleraTraceText::cardOfModelLoad(textOf(record)));
        }
    } else if (record.name == kHostSubmitTracePoint) {
        thread.host = true;
        const std::string text = textOf(record);
        const auto submission = AxeleraTraceText::numberAfter(text, kHostSubmissionKey);
        const auto job = AxeleraTraceText::numberAfter(text, kJobKey);
        const auto frame = AxeleraTraceText::numberAfter(text, kFrameKey);
        if (submission && job && frame) {
            waitingSubmissions[{*job, *frame}].push_back({*submission, line});
        }
    } else if (record.name == kHostCallbackTracePoint) {
        const std::string text = textOf(record);
        const auto submission = AxeleraTraceText::numberAfter(text, kHostSubmissionKey);
        const auto road = submission ? roadOfSubmission.find(*submission) : roadOfSubmission.end();
        if (road != roadOfSubmission.end()) {
            addStep(line, road->second);
            roadOfSubmission.erase(road);
        } else if (submission) {
            // Called back before any unit took it (it failed on its way in): it must not
            // start the road of a later frame with the same job and frame number.
            forgetWaitingSubmission(*submission, AxeleraTraceText::numberAfter(text, kJobKey),
                                    AxeleraTraceText::numberAfter(text, kFrameKey));
        }
    } else if (std::find(std::begin(kHostSideScopes), std::end(kHostSideScopes), record.name) !=
               std::end(kHostSideScopes)) {
        thread.host = true;
    }
}

void TraceSurvey::finish() {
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
        const ThreadFacts& pipeline = threads.at(order[static_cast<size_t>(road.pipelineThread)]);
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

ThreadFacts& TraceSurvey::factsOf(const std::string& threadName) {
    auto [position, inserted] = threads.try_emplace(threadName);
    if (inserted) {
        position->second.tid = static_cast<int>(order.size());
        order.push_back(threadName);
    }
    return position->second;
}

uint32_t TraceSurvey::roadOf(uint64_t task, bool scheduling, std::optional<int64_t> job,
                             std::optional<int64_t> frame) {
    auto known = roadOfTask.find(task);
    const bool fresh = known == roadOfTask.end() ||
                       (scheduling ? roads[known->second].scheduled : roads[known->second].piped);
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

void TraceSurvey::forgetWaitingSubmission(int64_t number, std::optional<int64_t> job,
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

void TraceSurvey::addStep(uint64_t line, uint32_t flow) {
    steps.push_back({line, flow, 't'});
    ++roads[flow].steps;
}

}  // namespace QV::Host
