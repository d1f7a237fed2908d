#include "qv_async_runtime_base.h"

#include "qv_async_runtime_agent.h"
#include "qv_device_handler_base.h"

#include "qv_error_handling.h"
#include "qv_file_logger.h"

#include <cassert>
#include <exception>
#include <utility>

namespace QV {

namespace {

void logWorkerException(const char* text) {
    try {
        FileLogger::get_FileLogger()->_log("Worker thread exception: %s", text);
    } catch (...) {
        // Only a trace folder that cannot be created gets here. Shutdown must go on collecting
        // the other workers, and an exception from the destructor would end the process.
    }
}

}  // namespace

RuntimeDeviceType AsyncRuntimeBase::RuntimeDeviceTypeVector::find(
    const std::string& deviceName) const {
    for (const RuntimeDeviceType& type : *this) {
        if (type.deviceName == deviceName) {
            return type;
        }
    }
    QV_ERROR_ADD(ErrorType::Error, QVErrorID::ErrBadParameter,
                 "Unrecognized device type " + deviceName);
}

// Capacity 0 is unbounded, so drop-oldest never takes effect here.
AsyncRuntimeBase::AsyncRuntimeBase() : taskQueue(0, true) {}

AsyncRuntimeBase::~AsyncRuntimeBase() {
    terminate();
}

RuntimeAgentIf* AsyncRuntimeBase::asyncAgentInstanceCreate(const std::string& modelPath) {
    return new AsyncRuntimeAgent(modelPath, this);
}

nlohmann::json AsyncRuntimeBase::deviceCtrl(const nlohmann::json& /*request*/) {
    return nullptr;
}

void AsyncRuntimeBase::forwardAsync(std::shared_ptr<AsyncTask> task) {
    // A null task would reach every handler's scoring; it is dropped like a task for a stopped
    // queue.
    if (!task) {
        return;
    }
    uint64_t* const taskId = &task->taskId;
    // Waiting for room is never needed: the queue is unbounded. A stopped queue drops the task.
    taskQueue.emplace_back(-1.0, taskId, std::move(task));
}

void AsyncRuntimeBase::initialize() {
    const RuntimeDeviceTypeVector types = getSupportedDeviceTypes();
    size_t units = workers.size();
    for (const RuntimeDeviceType& type : types) {
        units += type.count > 0 ? static_cast<size_t>(type.count) : 0;
    }
    // Reserved up front: a failing append after a thread has started would leave that worker
    // uncollected.
    workers.reserve(units);
    for (const RuntimeDeviceType& type : types) {
        for (int32_t index = 0; index < type.count; ++index) {
            std::shared_ptr<DeviceHandlerBase> handler =
                deviceHandlerCreate(type.deviceName, static_cast<uint64_t>(index));
            assert(handler && "deviceHandlerCreate must return a handler");
            // The worker's task owns the handler; it is released when the future is dropped.
            workers.push_back(std::async(std::launch::async,
                                         [handler, this] { handler->inferenceLoop(taskQueue); }));
        }
    }
}

void AsyncRuntimeBase::terminate() {
    taskQueue.stop();
    for (std::future<void>& worker : workers) {
        try {
            worker.get();
        } catch (const std::exception& error) {
            logWorkerException(error.what());
        } catch (...) {
            // Letting it escape would end the process from the destructor.
            logWorkerException("unknown exception");
        }
    }
    workers.clear();
}

}  // namespace QV
