/*
 * Puts the refusal of a forked child in front of the framework agent's configuration and
 * submission.
 */
#include "axelera_runtime_agent.h"

#include "axelera_process_lifecycle.h"

#include <utility>

void AxeleraRuntimeAgent::Configure(const QV::ModelParamsReadAccess& /*params*/) {
    AxeleraProcess::refuseInheritedRuntime("Configure");
    markConfigured();
}

void AxeleraRuntimeAgent::forwardAsync(QV::BasicTensorVector&& inputs, TaskInfo&& info,
                                       const QV::ModelParamsReadAccess& params,
                                       CompletionCallback callback) {
    // Comes before the base call, so that a refused call leaves the caller's `inputs` and `info`
    // unmoved.
    AxeleraProcess::refuseInheritedRuntime("forwardAsync");
    QV::AsyncRuntimeAgent::forwardAsync(std::move(inputs), std::move(info), params,
                                        std::move(callback));
}
