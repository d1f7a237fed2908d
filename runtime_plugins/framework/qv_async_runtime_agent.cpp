#include "qv_async_runtime_agent.h"

#include "qv_async_runtime_base.h"
#include "qv_async_task.h"

#include "qv_file_utilities.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <utility>

namespace QV {

namespace {

using TaskParameters = ModelParams<ModelParamsReadAccess, false>;

const nlohmann::json& parameterDocument(const ModelParamsReadAccess& params) {
    // A view without a document reads as parameters that hold nothing.
    static const nlohmann::json noParameters;
    return params.document != nullptr ? *params.document : noParameters;
}

/// Whether `a` and `b` are the same document, value for value and type for type: unlike the
/// library's `==`, 1 and 1.0 differ, and so do 0.0 and -0.0. Recurses only as deep as both
/// agree, so no deeper than `a`.
bool sameDocument(const nlohmann::json& a, const nlohmann::json& b) {
    if (a.type() != b.type() || a.size() != b.size()) {
        return false;
    }
    switch (a.type()) {
        case nlohmann::json::value_t::object: {
            auto other = b.begin();
            for (auto it = a.begin(); it != a.end(); ++it, ++other) {
                if (it.key() != other.key() || !sameDocument(*it, *other)) {
                    return false;
                }
            }
            return true;
        }
        case nlohmann::json::value_t::array:
            for (size_t i = 0; i < a.size(); ++i) {
                if (!sameDocument(a[i], b[i])) {
                    return false;
                }
            }
            return true;
        case nlohmann::json::value_t::number_float: {
            const double x = a.get<double>();
            const double y = b.get<double>();
            return std::memcmp(&x, &y, sizeof(x)) == 0;
        }
        default:
            return a == b;
    }
}

/// The task's immutable copy of `params`. Frames mostly come with the parameters of the frame
/// before, so the copy made last is shared while the document stays the same: nothing a task
/// holds can tell a shared copy from its own, and a frame is spared copying the document.
std::shared_ptr<TaskParameters> parametersCopy(const ModelParamsReadAccess& params) {
    static std::mutex lastMutex;
    static std::shared_ptr<TaskParameters> last;  // guarded by lastMutex
    std::shared_ptr<TaskParameters> copy;
    {
        std::lock_guard<std::mutex> guard(lastMutex);
        copy = last;
    }
    if (copy != nullptr && sameDocument(copy->ownDocument, parameterDocument(params))) {
        return copy;
    }
    copy = std::make_shared<TaskParameters>(params);
    std::lock_guard<std::mutex> guard(lastMutex);
    last = copy;
    return copy;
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
    // `configured` is set after `modelData` is written, so seeing it set makes `modelData`
    // visible; only frames that come before the end of the configuration need the mutex.
    if (!configured.load(std::memory_order_seq_cst)) {
        std::unique_lock<std::mutex> guard(configMutex);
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
    task->modelParams = parametersCopy(params);

    task->inputs = std::move(inputs);
    task->info.frame = info.frame;
    task->info.job = info.job;
    task->info.opaque = info.opaque;
    task->info.details = std::move(info.details);
    // Not taken over: a reused `TaskInfo` would bring its last failure back on a frame that
    // succeeds. The text is the plug-in's to write.
    task->callback = std::move(callback);

    runtime->forwardAsync(std::move(task));
}

}  // namespace QV
