#pragma once
/// The record one inference request travels in, from the agent through the queues to the
/// device handler's pipeline.

#include "qv_json_helpers.h"
#include "qv_runtime_agent_if.h"
#include "qv_tensor.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QV {

/// One frame's task, shared through `std::shared_ptr` by whoever holds it at the moment: the
/// agent that builds it, the runtime queue, the device handler and its pipeline. The agent writes
/// every field before the task is queued; afterwards only the thread that holds the task (the
/// handler's, then its pipeline's) writes, so no field is guarded by a lock. Destroying a task
/// never calls its callback.
class AsyncTask {
  public:
    /// Sequence number in the runtime queue (0, 1, 2, ...), written when the queue accepts it.
    uint64_t taskId = 0;
    /// Device name the task asks for; only handlers of exactly this name take it.
    std::string deviceType;
    /// Handlers allowed to run it: the handler with index i when bit (i mod 64) is set.
    uint64_t deviceMask = 0;
    /// How many consecutive tasks of its model a handler favours over other models.
    uint64_t eagerBatchSize = 1;
    /// Identity of the model; compared by the scheduler, loaded by the handler.
    std::string modelPath;
    /// Model file contents shared by all tasks of one agent configuration; may be empty.
    std::shared_ptr<std::vector<uint8_t>> modelData;
    /// Private, immutable copy of the parameters the frame was submitted with.
    std::shared_ptr<ModelParams<ModelParamsReadAccess, false>> modelParams;
    BasicTensorVector inputs;
    /// Handed back with the results.
    RuntimeAgentIf::TaskInfo info;
    /// Called once, by the device handler's pipeline.
    RuntimeAgentIf::CompletionCallback callback;
    /// Result tensors and their memory; moved into the callback.
    RuntimeAgentIf::TensorContainer outputs;
};

}  // namespace QV
