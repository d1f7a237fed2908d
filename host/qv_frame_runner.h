#pragma once
/// Submits frames to an agent the way a host does (several host threads, a bounded number of
/// frames in flight per thread, optionally at a fixed rate), collects the callbacks and measures
/// throughput, latency and CPU time.

#include "qv_model_input.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace QV {
class RuntimeAgentIf;
}

namespace QV::Host {

/// The bytes of one frame: one buffer per model input, in input order.
using FrameInputs = std::vector<std::vector<uint8_t>>;

/// How frames are submitted.
struct FrameRunSettings {
    uint64_t frames = 100;
    unsigned threads = 1;
    /// Frames a host thread may have submitted and not yet had back; 0 for no limit.
    unsigned inFlightPerThread = 16;
    /// Frames per second over all threads, each frame at its own absolute time; 0 for as fast
    /// as the window allows.
    double rate = 0.0;
    /// Seconds without any callback, while frames are outstanding, after which the run gives up
    /// waiting (a frame no device can take never comes back).
    double stallSeconds = 30.0;
    std::vector<TensorShape> inputShapes;
    /// Frame k uses `inputs[k % inputs.size()]`; each buffer holds its shape's element count.
    std::vector<FrameInputs> inputs;
    /// Hand the frames over as external tensors on the prepared buffers instead of copying each
    /// into a new tensor: the plug-in then reads them in place (it pads them into its own device
    /// tensors), so the host adds no copy. The buffers stay alive until the last task is gone.
    bool externalInputs = false;
    /// The model parameters of every frame (section "DEVICE").
    nlohmann::json params = nlohmann::json::object();
};

/// One output tensor of the first frame that succeeded.
struct OutputSample {
    std::string name;
    TensorShape shape;
    double scale = 1.0;
    int64_t zeroPoint = 0;
    std::vector<uint8_t> bytes;
};

/// What a run measured.
struct FrameRunReport {
    uint64_t requested = 0;
    uint64_t submitted = 0;
    uint64_t succeeded = 0;
    uint64_t failed = 0;
    uint64_t missing = 0;  ///< submitted, no callback by the end (stall)
    bool interrupted = false;
    bool stalled = false;
    /// Distinct error texts and their counts. A frame's own identity in a text
    /// ("job=3, frame=5, task_id=12") is written "job=*, frame=*, task_id=*" so that one failure
    /// of many frames counts as one text.
    std::map<std::string, uint64_t> errors;
    double wallSeconds = 0.0;      ///< first submission to last callback
    double framesPerSecond = 0.0;  ///< completed frames per wall second
    double latencyP50Ms = 0.0;     ///< submission to callback, completed frames
    double latencyP90Ms = 0.0;
    double latencyP99Ms = 0.0;
    double latencyMaxMs = 0.0;
    double cpuMicrosecondsPerFrame = 0.0;  ///< process CPU time (host and plug-in threads)
    std::vector<OutputSample> firstOutputs;
};

/// Called on the calling thread while a run waits, at most ten times a second, and once at the
/// end: frames completed (succeeded or failed) and frames requested.
using ProgressFunction = std::function<void(uint64_t completed, uint64_t requested)>;

/// Runs `settings.frames` frames through `agent` (configured already) and returns when every
/// submitted frame has come back, when `stop` is set (submission ends, frames in flight are
/// waited for) or when the run stalls. Callbacks that arrive after a stall are absorbed safely.
/// Throws what `forwardAsync` throws (nothing more is submitted then).
FrameRunReport runFrames(RuntimeAgentIf& agent, const FrameRunSettings& settings,
                         const std::atomic<bool>& stop, const ProgressFunction& progress = {});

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

/// The report as one JSON document (the `--json` form of `qvrun run`).
nlohmann::json reportToJson(const FrameRunReport& report, size_t topCount);

}  // namespace QV::Host
