#pragma once
/// The framework's runtime agent: turns each submitted frame into a task for the runtime queue.

#include "qv_export.h"
#include "qv_json_helpers.h"
#include "qv_runtime_agent_if.h"
#include "qv_tensor.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QV {

class AsyncRuntimeBase;

/// Agent for one model path. `Configure` reads the model file once; `forwardAsync` may then be
/// called from any threads and returns as soon as the frame is queued. The host does not call
/// `Configure` while `forwardAsync` calls are in progress, since those read `modelData` without
/// the mutex. The agent may be deleted while its frames are in flight: each task holds its own
/// references. Adds the virtual operation `doConfigure` after those of `RuntimeAgentIf`.
class QV_EXPORT AsyncRuntimeAgent : public RuntimeAgentIf {
  public:
    /// An unconfigured agent for `path`, submitting to `owner`, which it does not own and must
    /// not outlive.
    AsyncRuntimeAgent(const std::string& path, AsyncRuntimeBase* owner);
    ~AsyncRuntimeAgent() override;

    AsyncRuntimeAgent(const AsyncRuntimeAgent&) = delete;
    AsyncRuntimeAgent& operator=(const AsyncRuntimeAgent&) = delete;

    /// Reads the whole model file into a new `modelData`, then calls `doConfigure`. Marks the
    /// agent configured (waking waiting `forwardAsync` calls) whether or not that succeeded, then
    /// lets the failure leave: `ErrFileRead` "Error reading file <path>" (`QVException`) or what
    /// `doConfigure` threw.
    void Configure(const ModelParamsReadAccess& params) override;

    /// Waits until the agent is configured, builds the task (device parameters from element 0 of
    /// section "DEVICE": "DeviceType", default "CPU"; "DeviceMask", default all bits;
    /// "EagerBatchSize", default 8, at most 80), gives it an immutable copy of `params` (one copy
    /// serves consecutive tasks whose parameters are the same document) and hands it to the
    /// runtime. A parameter of the wrong type raises the JSON library's type error before
    /// anything is taken from the caller. Callbacks never run on the calling thread, but
    /// may run before this returns. A frame that no unit of the runtime can take comes back at
    /// once with an `ErrDeviceNotFound` report (`AsyncRuntimeBase::forwardAsync`).
    void forwardAsync(BasicTensorVector&& inputs, TaskInfo&& info,
                      const ModelParamsReadAccess& params, CompletionCallback callback) override;

    /// Hook for derived agents, called by `Configure` under the configuration mutex after the
    /// model file was read; does nothing here.
    virtual void doConfigure(const ModelParamsReadAccess& params);

    /// Largest "EagerBatchSize" a task gets.
    static constexpr uint64_t maxEagerBatchSize = 80;

  protected:
    /// Under `configMutex`: sets `configured` and wakes every `forwardAsync` waiting for it. For
    /// derived agents whose `Configure` reads no file.
    void markConfigured();

    /// The text given at creation: the model's identity and file.
    std::string modelPath;
    /// The model file's bytes from the last `Configure`; empty until then. Written under
    /// `configMutex`, read by `forwardAsync` without it (see the class comment).
    std::shared_ptr<std::vector<uint8_t>> modelData;
    /// Guards configuration; `forwardAsync` holds it only while it waits for `configured`.
    std::mutex configMutex;
    /// Notified (all) under `configMutex` when a configuration ends.
    std::condition_variable configDone;
    /// Set, never cleared, when the first configuration ends; written under `configMutex`.
    std::atomic<bool> configured{false};
    /// The runtime that created the agent; not owned.
    AsyncRuntimeBase* runtime;
};

}  // namespace QV
