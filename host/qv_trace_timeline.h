#pragma once
/// The timeline the trace export writes: trace records turned into Chrome trace-event events,
/// one named track per recording thread, each frame's slices linked by flow events, in time
/// order on every track.

#include "qv_trace_export.h"
#include "qv_trace_record.h"
#include "qv_trace_survey.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace QV::Host {

/// Collects records into trace events, one track per thread. Events of a thread inside a scope
/// are held until its outermost scope closes and then written in time order, so that every
/// track's events come in order of their time stamps (a slice is complete only at its leave,
/// after the slices inside it).
class TimelineBuilder {
  public:
    /// Writes the process's and every surveyed thread's metadata to `sink` at once; events go
    /// there as they are complete, so that memory stays bounded by what the open scopes hold.
    /// `survey` (finished) and `summary` must outlive the builder, which counts into `summary`.
    TimelineBuilder(const std::string& processName, const TraceSurvey& survey,
                    TraceExportSummary& summary, std::function<void(nlohmann::json&&)> sink);

    /// Takes the record of input line `line`, the lines the survey saw in the same order.
    void add(uint64_t line, TraceRecord&& record, TraceLineSyntax syntax);

    /// Emits what is still pending or open.
    void finish();

  private:
    /// A record with its step on a frame's road, when the slice starting there is one.
    struct PlacedRecord : TraceRecord {
        std::optional<FlowStep> flow;
    };
    struct Track {
        int tid = 0;
        std::vector<PlacedRecord> open;     // text input: scopes entered and not yet left
        std::vector<PlacedRecord> pending;  // JSON input: enters or messages not yet resolved
        std::vector<nlohmann::json> held;   // events waiting for the outermost scope to close
    };

    void addTextRecord(Track& track, PlacedRecord&& record);
    void addJsonRecord(Track& track, PlacedRecord&& record);
    std::optional<FlowStep> flowStepAt(uint64_t line);
    void resolveJsonLeave(Track& track, PlacedRecord&& record);
    static nlohmann::json eventOf(const Track& track, const TraceRecord& record, const char* phase);
    static void hold(Track& track, nlohmann::json&& event);
    void releaseWhenIdle(Track& track);
    void release(Track& track);
    void addFlow(Track& track, const PlacedRecord& record, double startUs);
    void addSlice(Track& track, const PlacedRecord& enter, double leaveUs,
                  nlohmann::json leaveArgs);
    void closeScope(Track& track, PlacedRecord&& leave);
    void addInstant(Track& track, PlacedRecord&& record);
    void addUnmatchedLeave(Track& track, PlacedRecord&& record);

    const TraceSurvey& survey;
    TraceExportSummary& summary;
    std::function<void(nlohmann::json&&)> emit;
    std::map<std::string, Track> tracks;
    size_t nextStep = 0;
};

}  // namespace QV::Host
