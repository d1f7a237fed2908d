#pragma once
/// Submits frames to an agent the way a host does (several host threads, a bounded number of
/// frames in flight per thread, optionally at a fixed rate), collects the callbacks and measures
/// throughput, latency and CPU time.

#include "qv_frame_report.h"
#include "qv_model_input.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace QV {
class RuntimeAgentIf;
}

namespace QV::Host {

/// The bytes of one frame: one buffer per model input, in input order.
using FrameInputs = std::vector<std::vector<uint8_t>>;

/// How frames are submitted.
struct FrameRunSettings {
    /// Frames measured, warm-up frames not counted; 0 for no count (then `durationSeconds` ends
    /// the run).
    uint64_t frames = 100;
    /// Seconds of submission measured, from the end of the warm-up; 0 for no limit. With both a
    /// count and a duration the run ends at whichever comes first.
    double durationSeconds = 0.0;
    /// Frames submitted first and left out of every figure (they are still waited for and their
    /// failures still count); `warmupSeconds` instead leaves out the frames submitted in the
    /// first seconds. At most one of the two is set.
    uint64_t warmupFrames = 0;
    double warmupSeconds = 0.0;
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
    /// When not empty, the outputs a frame of `inputs[k]` must give: `expectedOutputs[k][i]` the
    /// bytes of output i. Every measured frame that succeeds is compared.
    std::vector<std::vector<std::vector<uint8_t>>> expectedOutputs;
};

/// Throws `std::invalid_argument` unless every frame of `inputs` has one buffer per shape of
/// `shapes`, each of its shape's element count.
void checkFrameInputs(const std::vector<TensorShape>& shapes,
                      const std::vector<FrameInputs>& inputs);

/// Called on the calling thread while a run waits, at most ten times a second, and once at the
/// end: frames completed (succeeded or failed) and frames requested.
using ProgressFunction = std::function<void(uint64_t completed, uint64_t requested)>;

/// Runs the warm-up and then `settings.frames` frames (or `durationSeconds` of them) through
/// `agent` (configured already) and returns when every
/// submitted frame has come back, when `stop` is set (submission ends, frames in flight are
/// waited for) or when the run stalls. Callbacks that arrive after a stall are absorbed safely.
/// Throws what `forwardAsync` throws (nothing more is submitted then).
FrameRunReport runFrames(RuntimeAgentIf& agent, const FrameRunSettings& settings,
                         const std::atomic<bool>& stop, const ProgressFunction& progress = {});

}  // namespace QV::Host
