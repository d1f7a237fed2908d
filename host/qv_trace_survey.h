#pragma once
/// The survey of a trace: what its records tell about the recording threads (host threads, a
/// unit's scheduling thread or device pipeline, with the unit, card and core) and about the
/// frames (which slices, from the host's submission to its callback, make one frame's road).
/// The trace export surveys the whole input first, so that it can name every track from its
/// first event on and mark each frame's slices with the flow that links them.

#include "qv_trace_record.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace QV::Host {

/// One slice of a frame's road: the input line it starts on, its flow (frame) and its phase in
/// the Chrome trace-event format ('s' first, 't' between, 'f' last).
struct FlowStep {
    uint64_t line = 0;
    uint32_t flow = 0;
    char phase = 't';
};

/// What one recording thread is, as far as its records tell.
struct ThreadFacts {
    int tid = 0;              ///< the thread's place in the order of first appearance, from 0
    bool host = false;        ///< submits frames or calls the plug-in's entry points
    bool scheduling = false;  ///< a unit's scheduling thread: takes tasks, pads, delivers
    bool pipeline = false;    ///< a unit's device pipeline: runs the model on the core
    /// The unit, card and core, when the records tell them as numbers an int holds.
    std::optional<int64_t> unit;
    std::optional<int64_t> card;
    std::optional<int64_t> core;
};

/// Threads in order of appearance with what they are, and the frames' roads. A road starts at
/// the host's submission (when the host traced it), goes through the unit's scheduling slice and
/// its pipeline slice (both name the task), and ends at the host's callback. Task numbers
/// restart with a new runtime, so a task seen at the scheduling stage a second time starts a
/// new road. Memory grows with the threads and the frames of the trace, a few bytes a frame.
class TraceSurvey {
  public:
    /// Takes the record on input line `line`; lines come in increasing order.
    void add(uint64_t line, const TraceRecord& record);

    /// Ends the survey: phases of the flow steps (roads of one slice are dropped, having nothing
    /// to link), units of scheduling threads from the pipeline thread they handed a task to.
    void finish();

    /// The threads' letters in order of first appearance.
    const std::vector<std::string>& threadOrder() const { return order; }
    /// What the thread of `threadName` is; throws `std::out_of_range` for a thread not seen.
    const ThreadFacts& facts(const std::string& threadName) const { return threads.at(threadName); }
    /// After `finish`: every slice on a road of two or more, in order of input line.
    const std::vector<FlowStep>& flowSteps() const { return steps; }
    /// The task number of the road `flow`.
    uint64_t taskOfFlow(uint32_t flow) const { return roads[flow].task; }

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

    ThreadFacts& factsOf(const std::string& threadName);
    uint32_t roadOf(uint64_t task, bool scheduling, std::optional<int64_t> job,
                    std::optional<int64_t> frame);
    void forgetWaitingSubmission(int64_t number, std::optional<int64_t> job,
                                 std::optional<int64_t> frame);
    void addStep(uint64_t line, uint32_t flow);

    std::map<std::string, ThreadFacts> threads;
    std::vector<std::string> order;
    std::vector<Road> roads;
    std::vector<FlowStep> steps;
    std::unordered_map<uint64_t, uint32_t> roadOfTask;
    std::map<std::pair<int64_t, int64_t>, std::deque<Submission>> waitingSubmissions;
    std::unordered_map<int64_t, uint32_t> roadOfSubmission;
};

}  // namespace QV::Host
