#pragma once
/// The runtime agent of the Metis back end: the host's handle for one model.

#include "qv_async_runtime_agent.h"

#include <mutex>
#include <string>

/// An agent whose configuration reads no file: the device handler loads the model itself from
/// each task's model path, so a wrong path surfaces as the first frame's error.
class AxeleraRuntimeAgent : public QV::AsyncRuntimeAgent {
  public:
    using QV::AsyncRuntimeAgent::AsyncRuntimeAgent;

    /// Marks the agent configured and wakes every waiting `forwardAsync`; reads nothing. In a
    /// forked child whose parent's runtime made this agent, raises `std::logic_error` instead.
    void Configure(const QV::ModelParamsReadAccess& params) override;

    /// The framework agent's submission. In a forked child whose parent's runtime made this
    /// agent, raises `std::logic_error` and takes nothing: no thread of that runtime is there to
    /// call the frame back.
    void forwardAsync(QV::BasicTensorVector&& inputs, TaskInfo&& info,
                      const QV::ModelParamsReadAccess& params,
                      CompletionCallback callback) override;
};
