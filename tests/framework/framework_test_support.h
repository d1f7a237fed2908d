#pragma once
/// Test runtime, test handler and thread-ordering helpers shared by the framework tests.

#include "eventually.h"
#include "qv_plugin_async_support.h"
#include "qv_task_queue.h"
#include "test_files.h"
#include "text_search.h"

#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace QVTest {

/// Waits for `future`; a hang past `hangLimit` ends the test process, since the thread cannot be
/// cancelled.
template <typename T>
T collect(std::future<T>& future) {
    if (future.wait_for(hangLimit) != std::future_status::ready) {
        std::fprintf(stderr, "a test thread hangs; giving up\n");
        std::_Exit(3);
    }
    return future.get();
}

/// Runs `body` on a new thread and collects it, bounding a hang.
template <typename Body>
auto runBounded(Body&& body) {
    auto future = std::async(std::launch::async, std::forward<Body>(body));
    return collect(future);
}

/// Whether the future's thread is still inside its call.
template <typename T>
bool running(const std::future<T>& future) {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
}

/// The scheduling state of thread `tid` from /proc: 'R' running, 'S' sleeping, ...
inline char threadState(pid_t tid) {
    const std::string text = fileText("/proc/self/task/" + std::to_string(tid) + "/stat");
    const size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() ? text[end + 2] : '?';
}

/// Frames of the tasks still queued, oldest first; empties the queue.
inline std::vector<int32_t> framesLeft(QV::TaskQueue& queue) {
    std::vector<int32_t> frames;
    for (const auto& task : queue.takeAll()) {
        frames.push_back(task->info.frame);
    }
    return frames;
}

/// A task as the agent would build it, for tests that fill queues directly.
struct TaskFields {
    std::string model = "model";
    int32_t frame = 0;
    int32_t job = 0;
    std::string deviceType = "METIS";
    uint64_t deviceMask = std::numeric_limits<uint64_t>::max();
    uint64_t eagerBatchSize = 8;
};

inline std::shared_ptr<QV::AsyncTask> makeTask(const TaskFields& fields) {
    auto task = std::make_shared<QV::AsyncTask>();
    task->modelPath = fields.model;
    task->info.frame = fields.frame;
    task->info.job = fields.job;
    task->deviceType = fields.deviceType;
    task->deviceMask = fields.deviceMask;
    task->eagerBatchSize = fields.eagerBatchSize;
    return task;
}

/// Calls the task's callback with its outputs and info, as a device handler does at the end.
inline void completeTask(QV::AsyncTask& task) {
    if (task.callback) {
        task.callback(std::move(task.outputs), std::move(task.info));
    }
}

/// A handler whose work is a function given by the test.
class TestHandler : public QV::DeviceHandlerBase {
  public:
    using TaskAction = std::function<void(TestHandler&, std::shared_ptr<QV::AsyncTask>)>;
    using CleanupAction = std::function<void(TestHandler&)>;

    TestHandler(const std::string& deviceName, uint64_t index, TaskAction onTask,
                CleanupAction onCleanup = {})
        : DeviceHandlerBase(deviceName, index),
          taskAction(std::move(onTask)),
          cleanupAction(std::move(onCleanup)) {}

    void forwardAsync(std::shared_ptr<QV::AsyncTask> task) override {
        taskAction(*this, std::move(task));
    }
    void inferenceLoopCleanup() override {
        if (cleanupAction) {
            cleanupAction(*this);
        }
    }

    using DeviceHandlerBase::reportDeviceOutcome;

    void setSchedulingMemory(const std::string& model, uint64_t count, uint64_t limit) {
        currentModelPath = model;
        sameModelCount = count;
        eagerBatchLimit = limit;
    }
    const std::string& name() const { return deviceType; }
    int32_t index() const { return handlerIndex; }
    uint64_t mask() const { return deviceMask; }
    const std::string& currentModel() const { return currentModelPath; }
    uint64_t sameModel() const { return sameModelCount; }
    uint64_t batchLimit() const { return eagerBatchLimit; }

  private:
    TaskAction taskAction;
    CleanupAction cleanupAction;
};

/// A runtime with the device types and handlers a test gives it. Records the handlers it was
/// asked for and, when `recordTasks`, keeps every task submitted to it.
class TestRuntime : public QV::AsyncRuntimeBase {
  public:
    using HandlerFactory =
        std::function<std::shared_ptr<QV::DeviceHandlerBase>(const std::string&, uint64_t)>;

    /// What this runtime's own reports begin with.
    static constexpr const char* errorPrefix = "Test runtime error: ";

    TestRuntime(RuntimeDeviceTypeVector deviceTypes, HandlerFactory factory,
                bool recordTasks = false)
        : AsyncRuntimeBase(errorPrefix),
          types(std::move(deviceTypes)),
          makeHandler(std::move(factory)),
          record(recordTasks) {
        initialize();
    }
    /// Never initialised, so no device types are published and no worker runs: every task
    /// stays queued.
    TestRuntime() : AsyncRuntimeBase(errorPrefix), record(true) {}
    ~TestRuntime() override { terminate(); }

    RuntimeDeviceTypeVector getSupportedDeviceTypes() const override { return types; }
    nlohmann::json getDeviceStatus(const std::string& deviceName) const override {
        return types.find(deviceName).deviceName;
    }
    std::shared_ptr<QV::DeviceHandlerBase> deviceHandlerCreate(const std::string& deviceName,
                                                               uint64_t index) override {
        created.emplace_back(deviceName, index);
        return makeHandler(deviceName, index);
    }
    void forwardAsync(std::shared_ptr<QV::AsyncTask> task) override {
        if (record) {
            std::lock_guard<std::mutex> guard(submittedMutex);
            submitted.push_back(task);
        }
        AsyncRuntimeBase::forwardAsync(std::move(task));
    }

    QV::TaskQueue& queue() { return *taskQueue; }
    std::vector<std::shared_ptr<QV::AsyncTask>> submittedTasks() {
        std::lock_guard<std::mutex> guard(submittedMutex);
        return submitted;
    }

    /// (device name, index) per `deviceHandlerCreate` call, in call order; written only by the
    /// constructing thread.
    std::vector<std::pair<std::string, uint64_t>> created;

  private:
    RuntimeDeviceTypeVector types;
    HandlerFactory makeHandler;
    const bool record;
    std::mutex submittedMutex;
    /// Guarded by `submittedMutex`.
    std::vector<std::shared_ptr<QV::AsyncTask>> submitted;
};

}  // namespace QVTest
