#pragma once
/// What a run of frames measured (counts, errors, latency, CPU time, the first outputs) and its
/// figures as JSON.

#include "qv_model_input.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace QV::Host {

/// Latency figures, submission to callback, over the measured frames that succeeded.
struct LatencySummary {
    uint64_t count = 0;
    double minMs = 0.0;
    double meanMs = 0.0;
    double p50Ms = 0.0;
    double p90Ms = 0.0;
    double p95Ms = 0.0;
    double p99Ms = 0.0;
    double p999Ms = 0.0;
    double maxMs = 0.0;
    double stddevMs = 0.0;  ///< population standard deviation
};

/// The summary of `latenciesMs` (any order); percentiles by nearest rank.
LatencySummary summariseLatencies(std::vector<double> latenciesMs);

/// One output tensor of the first frame that succeeded.
struct OutputSample {
    std::string name;
    TensorShape shape;
    double scale = 1.0;
    int64_t zeroPoint = 0;
    std::vector<uint8_t> bytes;
};

/// What a run measured. Counts and figures are of the measured frames; warm-up frames have their
/// own counts.
struct FrameRunReport {
    uint64_t requested = 0;  ///< `FrameRunSettings::frames` (0: as many as the duration allowed)
    uint64_t submitted = 0;
    uint64_t succeeded = 0;
    uint64_t failed = 0;
    uint64_t missing = 0;  ///< submitted (warm-up frames included), no callback by the end (stall)
    uint64_t warmupSubmitted = 0;
    uint64_t warmupFailed = 0;
    /// Measured frames that succeeded and whose outputs were compared with the expected ones,
    /// and how many of those matched (both 0 when nothing was expected).
    uint64_t outputsChecked = 0;
    uint64_t outputsVerified = 0;
    bool interrupted = false;
    bool stalled = false;
    /// Distinct error texts and their counts, warm-up frames included. A frame's own identity in a
    /// text ("job=3, frame=5, task_id=12") is written "job=*, frame=*, task_id=*" so that one
    /// failure of many frames counts as one text.
    std::map<std::string, uint64_t> errors;
    double wallSeconds = 0.0;      ///< first measured submission to last measured callback
    double framesPerSecond = 0.0;  ///< measured frames that succeeded per wall second
    LatencySummary latency;
    /// Process CPU time (host and plug-in threads) from the first measured submission to the end,
    /// per measured frame that came back.
    double cpuMicrosecondsPerFrame = 0.0;
    std::vector<OutputSample> firstOutputs;
};

/// `text` with every frame identity "job=<n>, frame=<n>, task_id=<n>" written
/// "job=*, frame=*, task_id=*".
std::string withoutFrameIdentity(const std::string& text);

/// Scores of a classifier output, dequantised (scale * (value - zero point)), best first.
struct Score {
    uint64_t index = 0;
    double value = 0.0;
};

/// The `count` best scores of `output`.
std::vector<Score> topScores(const OutputSample& output, size_t count);

/// Min, mean, percentiles ("p99.9" among them), max and standard deviation, in milliseconds.
nlohmann::json latencyToJson(const LatencySummary& latency);

/// The report as one JSON document (the `--json` form of `qvrun run`); error texts in full.
nlohmann::json reportToJson(const FrameRunReport& report, size_t topCount);

}  // namespace QV::Host
