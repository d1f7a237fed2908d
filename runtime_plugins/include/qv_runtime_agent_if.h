#pragma once
/// The agent interface the host holds for one model, with the two records that cross the
/// completion callback.

#include "qv_export.h"
#include "qv_json_helpers.h"
#include "qv_tensor.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace QV {

/// What the host calls for one model: `Configure` once, then `forwardAsync` per frame from any
/// threads. Hosts call through the virtual table, so the order of the virtual operations is
/// fixed: destructor, `Configure`, `Forward`, `forwardAsync`.
class QV_EXPORT RuntimeAgentIf {
  public:
    /// Identity and bookkeeping of one frame, filled by the host and handed back with the
    /// results. Hosts are compiled against this layout.
    struct TaskInfo {
        int32_t frame = -1;
        int32_t job = -1;
        /// Carried unchanged from the submission to the callback.
        uint64_t opaque = 0;
        /// Per-frame figures; the scheduling loop stamps `TAG_INFERENCE_DURATION` into it.
        nlohmann::json details;
        /// Empty on success; the failure text when the frame failed.
        std::string errorMessage;
    };

    /// The results of one frame; the receiver owns it. Hosts are compiled against this layout.
    /// Destruction releases `buffer` first, then the tensors.
    struct TensorContainer {
        /// Output tensors in the model's output order.
        BasicTensorVector tensors;
        /// Memory the tensors' data may live in; released through the deleter's virtual `_free`.
        std::unique_ptr<uint8_t[], _AlignedDeleter> buffer;
    };

    /// Completion callback: called once per frame a device handler has taken, on a plug-in
    /// thread, with the outputs (empty on failure) and the frame's `TaskInfo`.
    using CompletionCallback = std::function<void(TensorContainer&&, TaskInfo&&)>;

    /// "CoreInferenceDuration_ms": the member of `TaskInfo::details` that device handlers write.
    static const std::string TAG_INFERENCE_DURATION;

    /// Tasks already submitted do not depend on the agent and go on after it is deleted.
    virtual ~RuntimeAgentIf();

    /// Prepares the agent for `params`' model; frames submitted before wait for its end. Throws
    /// what the configuration raises; the agent counts as configured all the same.
    virtual void Configure(const ModelParamsReadAccess& params) = 0;

    /// Synchronous inference, not offered by this plug-in: returns an empty vector and ignores
    /// its arguments.
    virtual BasicTensorVector Forward(BasicTensorVector&& tensors, nlohmann::json* json);

    /// Submits one frame and returns once it is queued, never waiting for the inference; blocks
    /// before that until the agent is configured. Takes over `inputs`, `info`'s details and
    /// error text, and `callback`; copies `params`. Throws the JSON library's type error for a
    /// device parameter of the wrong type, having taken nothing.
    virtual void forwardAsync(BasicTensorVector&& inputs, TaskInfo&& info,
                              const ModelParamsReadAccess& params, CompletionCallback callback) = 0;
};

// Hosts are built against these exact layouts (x86-64, libstdc++).
static_assert(sizeof(RuntimeAgentIf) == sizeof(void*));
static_assert(sizeof(RuntimeAgentIf::TaskInfo) == 64);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(RuntimeAgentIf::TaskInfo, frame) == 0);
static_assert(offsetof(RuntimeAgentIf::TaskInfo, job) == 4);
static_assert(offsetof(RuntimeAgentIf::TaskInfo, opaque) == 8);
static_assert(offsetof(RuntimeAgentIf::TaskInfo, details) == 16);
static_assert(offsetof(RuntimeAgentIf::TaskInfo, errorMessage) == 32);
static_assert(offsetof(RuntimeAgentIf::TensorContainer, tensors) == 0);
static_assert(offsetof(RuntimeAgentIf::TensorContainer, buffer) == 24);
#pragma GCC diagnostic pop
static_assert(sizeof(RuntimeAgentIf::TensorContainer) == 40);
static_assert(sizeof(RuntimeAgentIf::CompletionCallback) == 32);

}  // namespace QV
