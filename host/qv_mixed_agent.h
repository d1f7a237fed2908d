#pragma once
/// One stream of frames for several models: an agent that hands each frame the frame runner
/// submits to one of several models' agents, in given shares, with that model's own inputs and
/// model parameters, and measures each model's frames apart.

#include "qv_frame_runner.h"
#include "qv_runtime_agent_if.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QV::Host {

/// The models of frames 0, 1, 2 … repeat with this pattern: model i takes `shares[i]` of every
/// sum-of-shares frames, spread as evenly as the counts allow (smooth weighted round robin: each
/// step every model gains its share and the one furthest ahead, the earlier among equals, takes
/// the frame and gives back the sum). Shares 3:1 give 0, 0, 1, 0. Throws `std::invalid_argument`
/// for no shares, a share of 0, or a sum above one million.
std::vector<uint32_t> mixSchedule(const std::vector<uint32_t>& shares);

/// One model of the stream: its agent (configured already), its frames' inputs (one buffer per
/// model input, each of its shape's element count) and its model parameters.
struct MixedModel {
    RuntimeAgentIf* agent = nullptr;
    std::vector<TensorShape> inputShapes;
    std::vector<FrameInputs> inputs;  ///< frame k of this model uses inputs[k % inputs.size()]
    nlohmann::json params = nlohmann::json::object();
};

/// What one model's frames did.
struct ModelFrameReport {
    uint64_t submitted = 0;
    uint64_t succeeded = 0;
    uint64_t failed = 0;
    std::map<std::string, uint64_t> errors;  ///< texts without the frame identity, and counts
    LatencySummary latency;                  ///< submission to callback, of the successes
};

/// An agent in front of several models' agents. Frame f of the stream (`TaskInfo::frame`, as the
/// frame runner numbers them) goes to model `schedule[f % schedule.size()]` with job = that
/// model's index; the inputs the runner built are dropped and the frame goes over as external
/// tensors on the model's own buffers, which live as long as the last of its tasks. `forwardAsync`
/// may be called from any thread, callbacks included; the figures are taken once every frame is
/// back.
class MixedAgent : public RuntimeAgentIf {
  public:
    /// Throws `std::invalid_argument` for no models, a model without agent or inputs, or a
    /// schedule naming a model that is not there.
    MixedAgent(std::vector<MixedModel> models, std::vector<uint32_t> schedule);
    MixedAgent(const MixedAgent&) = delete;
    MixedAgent& operator=(const MixedAgent&) = delete;

    /// The models' agents are configured by their owner: does nothing.
    void Configure(const ModelParamsReadAccess& params) override;

    /// Hands the frame to its model's agent; throws what that agent throws (the frame then
    /// counts as not submitted).
    void forwardAsync(BasicTensorVector&& inputs, TaskInfo&& info,
                      const ModelParamsReadAccess& params, CompletionCallback callback) override;

    /// Each model's figures so far, in model order.
    std::vector<ModelFrameReport> reports() const;

  private:
    struct Tally {
        uint64_t submitted = 0;
        uint64_t succeeded = 0;
        uint64_t failed = 0;
        std::map<std::string, uint64_t> errors;
        std::vector<double> latenciesMs;
    };
    /// What the tasks use after `forwardAsync` has returned: the input bytes the plug-in reads in
    /// place and the figures the callbacks write. Every callback holds it, so a task that
    /// outlives this agent (after a stall) still finds both.
    struct Shared {
        std::vector<std::vector<FrameInputs>> inputs;  // per model; fixed after construction
        mutable std::mutex mutex;
        std::vector<Tally> tallies;  // per model; guarded by mutex
    };

    std::vector<RuntimeAgentIf*> agents;
    std::vector<std::vector<TensorShape>> inputShapes;
    std::vector<nlohmann::json> modelParams;
    std::vector<ModelParamsReadAccess> params;  // views of `modelParams`, which never move
    std::vector<uint32_t> schedule;
    std::shared_ptr<Shared> shared;
};

}  // namespace QV::Host
