#include "qv_async_runtime_base.h"

#include "qv_async_runtime_agent.h"
#include "qv_device_handler_base.h"
#include "qv_plugin_thread.h"
#include "qv_task_callback.h"
#include "qv_task_queue.h"

#include "qv_error_handling.h"
#include "qv_file_logger.h"

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace QV {

/// What the delivery of tasks no unit serves needs. `deviceTypes` and `errorPrefix` are written
/// before any task arrives (constructor, `initialize`) and only read afterwards; `published`
/// (release store, acquire load) tells `forwardAsync` that `deviceTypes` is complete.
struct AsyncRuntimeBase::Unserved {
    std::string errorPrefix;
    RuntimeDeviceTypeVector deviceTypes;
    std::atomic<bool> published{false};

    /// Why a task handed over is called back without running.
    enum class Reason { unserved, cancelled };
    struct Pending {
        std::shared_ptr<AsyncTask> task;
        Reason reason;
    };

    /// Guards `pending`, `closed` and `thread`.
    std::mutex mutex;
    /// Notified (one: there is one waiter) when a task is added or the delivery is closed.
    std::condition_variable wake;
    /// Tasks handed over and not yet called back, oldest first.
    std::deque<Pending> pending;
    /// Set once by `terminate`: no task is accepted afterwards; the thread ends when `pending`
    /// is empty.
    bool closed = false;
    /// Started by the first task handed over; joined by `terminate`.
    std::thread thread;
};

namespace {

void logWorkerException(const char* text) {
    try {
        FileLogger::get_FileLogger()->_log("Worker thread exception: %s", text);
    } catch (...) {
        // Only a trace folder that cannot be created gets here. Shutdown must go on collecting
        // the other workers, and an exception from the destructor would end the process.
    }
}

// Mask bits that units 0 ... count - 1 use: bit k serves units k, k + 64, ...
uint64_t unitBits(int32_t count) {
    if (count <= 0) {
        return 0;
    }
    return count >= 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
}

std::string hexMask(uint64_t mask) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(mask));
    return text;
}

// "the units present are METIS 0-3, OTHER 0", or the statement that there are none.
std::string unitsText(const AsyncRuntimeBase::RuntimeDeviceTypeVector& types) {
    std::string list;
    for (const RuntimeDeviceType& type : types) {
        if (type.count <= 0) {
            continue;
        }
        list += list.empty() ? "" : ", ";
        list += type.deviceName + " 0";
        if (type.count > 1) {
            list += "-" + std::to_string(type.count - 1);
        }
    }
    return list.empty() ? "no device unit is present (the runtime found no device)"
                        : "the units present are " + list;
}

[[noreturn]] void reportUnserved(const std::string& prefix,
                                 const AsyncRuntimeBase::RuntimeDeviceTypeVector& types,
                                 const AsyncTask& task) {
    QV_ERROR_ADD(ErrorType::Error, QVErrorID::ErrDeviceNotFound,
                 prefix + "No device unit can take this frame: it asks for device type \"" +
                     task.deviceType + "\" with device mask " + hexMask(task.deviceMask) +
                     ", and " + unitsText(types) +
                     ". Device types match case-sensitively; bit k of the mask selects units k, "
                     "k+64, ...");
}

// The text of a report, made through the error path.
template <typename Report>
std::string reportText(Report report) {
    try {
        report();
    } catch (const std::exception& error) {
        return error.what();
    }
    return std::string();
}

[[noreturn]] void reportCancelled(const std::string& prefix) {
    QV_ERROR_ADD(ErrorType::Error, QVErrorID::ErrOperationFailed,
                 prefix +
                     "The runtime was released (cleanupPlugin, or the plug-in was unloaded) "
                     "before this frame could run; it was cancelled");
}

}  // namespace

// The delivery thread: a plug-in thread, so a host may call back into the plug-in from its
// callback, but never the host's own submitting thread. Ends once closed and drained.
void AsyncRuntimeBase::deliverUnservedTasks(std::shared_ptr<Unserved> state) {
    const PluginThread thread("QVUnservedFrame");
    // The report cancelled tasks carry: made (and so reported through the error path) once,
    // for the first of them, however many there are.
    std::string cancelText;
    std::unique_lock<std::mutex> guard(state->mutex);
    for (;;) {
        {
            AwayFromPlugin waiting;
            state->wake.wait(guard, [&] { return state->closed || !state->pending.empty(); });
            waiting.comeBack(guard);
        }
        if (state->pending.empty()) {
            return;
        }
        Unserved::Pending next = std::move(state->pending.front());
        state->pending.pop_front();
        guard.unlock();
        if (next.reason == Unserved::Reason::cancelled && cancelText.empty()) {
            cancelText = reportText([&] { reportCancelled(state->errorPrefix); });
        }
        AsyncTask& task = *next.task;
        // One callback with an empty container and the report, as a failed frame gets from a
        // handler.
        callBackFailed(task,
                       next.reason == Unserved::Reason::cancelled ? cancelText : reportText([&] {
                           reportUnserved(state->errorPrefix, state->deviceTypes, task);
                       }));
        next.task.reset();
        guard.lock();
    }
}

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

AsyncRuntimeBase::AsyncRuntimeBase(std::string errorPrefix)
    : taskQueue(std::make_unique<TaskQueue>()), unserved(std::make_shared<Unserved>()) {
    unserved->errorPrefix = std::move(errorPrefix);
}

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
    if (!servable(*task)) {
        deliverWithoutRunning(std::move(task), true);
        return;
    }
    // The queue writes the task's sequence number into `taskId`. A stopped queue leaves the task
    // here: it is cancelled, unless the runtime has closed its delivery already.
    if (!taskQueue->push(task)) {
        deliverWithoutRunning(std::move(task), false);
    }
}

bool AsyncRuntimeBase::deliverWithoutRunning(std::shared_ptr<AsyncTask> task, bool unservable) {
    std::lock_guard<std::mutex> guard(unserved->mutex);
    if (unserved->closed) {
        return false;
    }
    if (!unserved->thread.joinable()) {
        unserved->thread = std::thread(&AsyncRuntimeBase::deliverUnservedTasks, unserved);
    }
    unserved->pending.push_back(
        {std::move(task), unservable ? Unserved::Reason::unserved : Unserved::Reason::cancelled});
    unserved->wake.notify_one();
    return true;
}

bool AsyncRuntimeBase::servable(const AsyncTask& task) const {
    if (!unserved->published.load(std::memory_order_acquire)) {
        return true;
    }
    for (const RuntimeDeviceType& type : unserved->deviceTypes) {
        if (type.deviceName == task.deviceType && (task.deviceMask & unitBits(type.count)) != 0) {
            return true;
        }
    }
    return false;
}

bool AsyncRuntimeBase::unitInRotation(const std::string& deviceName, int32_t index) const {
    return taskQueue->inRotation(deviceName, index);
}

void AsyncRuntimeBase::initialize() {
    const RuntimeDeviceTypeVector types = getSupportedDeviceTypes();
    if (!unserved->published.load(std::memory_order_acquire)) {
        unserved->deviceTypes = types;
        unserved->published.store(true, std::memory_order_release);
    }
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
                                         [handler, this] { handler->inferenceLoop(*taskQueue); }));
        }
    }
}

void AsyncRuntimeBase::terminate() {
    taskQueue->stop();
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

    // Every handler has ended: what is still queued will not run. Each such task is called back
    // once, cancelled, before the delivery thread is collected below.
    for (std::shared_ptr<AsyncTask>& task : taskQueue->takeAll()) {
        deliverWithoutRunning(std::move(task), false);
    }

    std::thread delivery;
    {
        std::lock_guard<std::mutex> guard(unserved->mutex);
        unserved->closed = true;
        delivery = std::move(unserved->thread);
    }
    unserved->wake.notify_one();
    if (delivery.joinable()) {
        if (delivery.get_id() == std::this_thread::get_id()) {
            // Released from inside one of its own callbacks: the thread holds the state it
            // needs and ends by itself once the remaining tasks are delivered.
            delivery.detach();
        } else {
            delivery.join();
        }
    }
}

}  // namespace QV
