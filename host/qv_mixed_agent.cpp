/*
 * Deals the frames of one stream out to several models' agents by a repeating schedule and counts
 * how each model fares. mixSchedule turns shares into a schedule; the constructor checks the given
 * one once, so forwardAsync can index by it without further tests. forwardAsync builds tensors on
 * the chosen model's own buffers, and its callback records the outcome before passing the result
 * on. Submitting threads, callbacks and reports() meet in the Shared block, whose tallies are
 * guarded by its mutex once construction is over.
 */
#include "qv_mixed_agent.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <typeinfo>
#include <utility>

namespace QV::Host {

std::vector<uint32_t> mixSchedule(const std::vector<uint32_t>& shares) {
    constexpr uint64_t kMaxPattern = 1000 * 1000;
    if (shares.empty()) {
        throw std::invalid_argument("a mix needs at least one share");
    }
    uint64_t total = 0;
    for (const uint32_t share : shares) {
        if (share == 0) {
            throw std::invalid_argument("every share of a mix must be at least 1");
        }
        total += share;
    }
    // Checked before the reserve below, which allocates one entry for each frame of the pattern.
    if (total > kMaxPattern) {
        throw std::invalid_argument("the shares of a mix add up to more than " +
                                    std::to_string(kMaxPattern));
    }
    std::vector<int64_t> credit(shares.size(), 0);
    std::vector<uint32_t> pattern;
    pattern.reserve(total);
    // Each step hands out total credit and takes total back, so the credits sum to 0 after it, and
    // all are 0 after the last, which lets the pattern repeat without a seam. Shares 3:1 raise the
    // credits to (3,1), (2,2), (1,3) and (4,0), leaving (-1,1), (-2,2), (1,-1) and (0,0).
    for (uint64_t step = 0; step < total; ++step) {
        size_t chosen = 0;
        for (size_t model = 0; model < shares.size(); ++model) {
            credit[model] += shares[model];
            if (credit[model] > credit[chosen]) {
                chosen = model;
            }
        }
        credit[chosen] -= static_cast<int64_t>(total);
        pattern.push_back(static_cast<uint32_t>(chosen));
    }
    return pattern;
}

MixedAgent::MixedAgent(std::vector<MixedModel> mixedModels, std::vector<uint32_t> modelSchedule)
    : schedule(std::move(modelSchedule)), shared(std::make_shared<Shared>()) {
    if (mixedModels.empty() || schedule.empty()) {
        throw std::invalid_argument("a mixed stream needs at least one model and a schedule");
    }
    for (MixedModel& model : mixedModels) {
        if (model.agent == nullptr || model.inputs.empty()) {
            throw std::invalid_argument("every model of a mixed stream needs an agent and inputs");
        }
        // Has to come before the moves below, which take the shapes and inputs out of the model.
        checkFrameInputs(model.inputShapes, model.inputs);
        agents.push_back(model.agent);
        inputShapes.push_back(std::move(model.inputShapes));
        modelParams.push_back(std::move(model.params));
        shared->inputs.push_back(std::move(model.inputs));
    }
    for (const uint32_t model : schedule) {
        if (model >= agents.size()) {
            throw std::invalid_argument("the schedule names a model that is not in the stream");
        }
    }
    // A second loop, because push_back in the first may reallocate modelParams and leave views of
    // earlier documents dangling.
    for (const nlohmann::json& document : modelParams) {
        params.emplace_back(&document);
    }
    shared->tallies.resize(agents.size());
}

void MixedAgent::Configure(const ModelParamsReadAccess&) {}

void MixedAgent::forwardAsync(BasicTensorVector&&, TaskInfo&& info, const ModelParamsReadAccess&,
                              CompletionCallback callback) {
    using Clock = std::chrono::steady_clock;
    // A negative frame number counts as frame 0. With the schedule 0, 0, 1, 0, frame 6 takes entry
    // 6 % 4 = 2 and goes to model 1.
    const auto frame = static_cast<uint64_t>(std::max(info.frame, 0));
    const uint32_t model = schedule[frame % schedule.size()];
    const std::vector<FrameInputs>& frames = shared->inputs[model];
    const FrameInputs& source = frames[frame % frames.size()];
    const std::vector<TensorShape>& shapes = inputShapes[model];
    BasicTensorVector inputs(shapes.size());
    for (size_t index = 0; index < inputs.size(); ++index) {
        BasicTensor& tensor = inputs[index];
        tensor.id = static_cast<int32_t>(index);
        tensor.name = "input" + std::to_string(index);
        tensor.shape = shapes[index];
        // The callback below holds `shared`, so the bytes outlive the task.
        tensor.data = const_cast<uint8_t*>(source[index].data());
        tensor.external = true;
        tensor.element_count = elementCount(shapes[index]);
        tensor.element_size = 1;
        tensor.element_type = &typeid(uint8_t);
    }
    info.job = static_cast<int32_t>(model);
    const Clock::time_point submittedAt = Clock::now();
    agents[model]->forwardAsync(
        std::move(inputs), std::move(info), params[model],
        [callback = std::move(callback), state = shared, model, submittedAt](
            TensorContainer&& outputs, TaskInfo&& result) {
            const double latencyMs =
                std::chrono::duration<double, std::milli>(Clock::now() - submittedAt).count();
            {
                // The lock ends before callback runs: callback may submit the next frame, and
                // forwardAsync takes this same non-recursive mutex, so still holding it would
                // deadlock.
                std::lock_guard lock(state->mutex);
                Tally& tally = state->tallies[model];
                if (result.errorMessage.empty()) {
                    ++tally.succeeded;
                    tally.latenciesMs.push_back(latencyMs);
                } else {
                    ++tally.failed;
                    ++tally.errors[withoutFrameIdentity(result.errorMessage)];
                }
            }
            callback(std::move(outputs), std::move(result));
        });
    // Not reached when the agent throws, so such a frame stays uncounted. A fast callback may have
    // recorded its frame already, so succeeded plus failed can briefly exceed submitted.
    std::lock_guard lock(shared->mutex);
    ++shared->tallies[model].submitted;
}

std::vector<ModelFrameReport> MixedAgent::reports() const {
    // One lock over the whole loop gives figures of a single moment; callbacks finishing meanwhile
    // wait until the latencies are summarised.
    std::lock_guard lock(shared->mutex);
    std::vector<ModelFrameReport> reports;
    for (const Tally& tally : shared->tallies) {
        ModelFrameReport report;
        report.submitted = tally.submitted;
        report.succeeded = tally.succeeded;
        report.failed = tally.failed;
        report.errors = tally.errors;
        report.latency = summariseLatencies(tally.latenciesMs);
        reports.push_back(std::move(report));
    }
    return reports;
}

}  // namespace QV::Host
