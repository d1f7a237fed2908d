#include "qv_async_runtime_agent.h"

#include "qv_async_runtime_base.h"
#include "qv_async_task.h"

#include "qv_file_utilities.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <utility>

namespace QV {

namespace {

const nlohmann::json& parameterDocument(const ModelParamsReadAccess& params) {
    // A view without a document reads as parameters that hold nothing.
    static const nlohmann::json noParameters;
    return params.document != nullptr ? *params.document : noParameters;
}

}  // namespace

AsyncRuntimeAgent::AsyncRuntimeAgent(const std::string& path, AsyncRuntimeBase* owner)
    : modelPath(path), runtime(owner) {
    assert(runtime != nullptr && "an agent needs the runtime it submits to");
}

AsyncRuntimeAgent::~AsyncRuntimeAgent() = default;

void AsyncRuntimeAgent::Configure(const ModelParamsReadAccess& params) {
    std::unique_lock<std::mutex> guard(configMutex);
    std::exception_ptr failure;
    try {
        modelData =
            std::make_shared<std::vector<uint8_t>>(FileHelper::file2vector<uint8_t>(modelPath));
        doConfigure(params);
    } catch (...) {
        failure = std::current_exception();
    }
    // A failed configuration still counts: frames waiting for it must not wait for ever.
    configured.store(true, std::memory_order_seq_cst);
    configDone.notify_all();
    guard.unlock();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void AsyncRuntimeAgent::doConfigure(const ModelParamsReadAccess& /*params*/) {}

void AsyncRuntimeAgent::markConfigured() {
    std::lock_guard<std::mutex> guard(configMutex);
    configured.store(true, std::memory_order_seq_cst);
    configDone.notify_all();
}

void AsyncRuntimeAgent::forwardAsync(BasicTensorVector&& inputs, TaskInfo&& info,
                                     const ModelParamsReadAccess& params,
                                     CompletionCallback callback) {
    {
        std::unique_lock<std::mutex> guard(configMutex);
        // The mutex, not the memory order, is what makes `modelData` visible here.
        configDone.wait(guard, [this] { return configured.load(std::memory_order_seq_cst); });
    }

    auto task = std::make_shared<AsyncTask>();
    // Read before anything is taken from the caller: a type error leaves the arguments whole.
    const nlohmann::json& document = parameterDocument(params);
    task->deviceType =
        jsonGetOptionalValue<std::string>(document, "DEVICE", 0, "DeviceType", "CPU");
    task->deviceMask = jsonGetOptionalValue<uint64_t>(document, "DEVICE", 0, "DeviceMask",
                                                      std::numeric_limits<uint64_t>::max());
    task->eagerBatchSize =
        std::min(jsonGetOptionalValue<uint64_t>(document, "DEVICE", 0, "EagerBatchSize", 8),
                 maxEagerBatchSize);
    task->modelPath = modelPath;
    task->modelData = modelData;
    task->modelParams = std::make_shared<ModelParams<ModelParamsReadAccess, false>>(params);

    task->inputs = std::move(inputs);
    task->info.frame = info.frame;
    task->info.job = info.job;
    task->info.opaque = info.opaque;
    task->info.details = std::move(info.details);
    task->info.errorMessage = std::move(info.errorMessage);
    task->callback = std::move(callback);

    runtime->forwardAsync(std::move(task));
}

}  // namespace QV
