#include "qv_device_handler_base.h"

#include "qv_plugin_thread.h"
#include "qv_runtime_agent_if.h"
#include "qv_task_index.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <optional>
#include <utility>

namespace QV {

DeviceHandlerBase::DeviceHandlerBase(const std::string& deviceName, uint64_t index)
    : deviceType(deviceName),
      handlerIndex(static_cast<int32_t>(index)),
      deviceMask(uint64_t{1} << (index % 64)) {}

DeviceHandlerBase::~DeviceHandlerBase() = default;

void DeviceHandlerBase::inferenceLoopCleanup() {}

int32_t DeviceHandlerBase::taskScore(const std::shared_ptr<AsyncTask>& task,
                                     const std::shared_ptr<AsyncTask>& best, int32_t bestScore) {
    if (task->deviceType != deviceType || (task->deviceMask & deviceMask) == 0) {
        return 0;
    }
    if (bestScore == 0) {
        return 1;
    }
    // Frame order within one job of one model.
    if (task->modelPath == best->modelPath && task->info.frame < best->info.frame &&
        task->info.job == best->info.job) {
        return bestScore + 1;
    }
    // Model affinity: stay on the loaded model for up to `eagerBatchLimit` tasks in a row.
    if (task->modelPath == currentModelPath && best->modelPath != task->modelPath &&
        sameModelCount + 1 < eagerBatchLimit) {
        return bestScore + 1;
    }
    return 1;
}

namespace {

using TaskPointer = std::shared_ptr<AsyncTask>;
using TaskList = std::deque<TaskPointer>;
using ScoreFunction = int32_t (*)(DeviceHandlerBase*, const TaskPointer&, const TaskPointer&,
                                  int32_t);

/// A handler that keeps the default scoring, to learn where that scoring's code is.
class PlainHandler final : public DeviceHandlerBase {
  public:
    PlainHandler() : DeviceHandlerBase(std::string(), 0) {}
    void forwardAsync(TaskPointer) override {}
};

}  // namespace

bool DeviceHandlerBase::replacesTaskScore() {
#if defined(__GNUC__) && !defined(__clang__)
    // g++ resolves a bound pointer to a virtual member function to the code the object's
    // virtual table holds; comparing that with the base's code needs no virtual slot.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpmf-conversions"
#pragma GCC diagnostic ignored "-Wpedantic"
    int32_t (DeviceHandlerBase::*const score)(const TaskPointer&, const TaskPointer&, int32_t) =
        &DeviceHandlerBase::taskScore;
    static PlainHandler plain;
    static const auto defaultScore = reinterpret_cast<ScoreFunction>(plain.*score);
    return reinterpret_cast<ScoreFunction>(this->*score) != defaultScore;
#pragma GCC diagnostic pop
#else
    // Without a way to tell, every handler gets the scan over the whole queue.
    return true;
#endif
}

size_t DeviceHandlerBase::scanQueue(const std::deque<std::shared_ptr<AsyncTask>>& tasks) {
    size_t bestPosition = tasks.size();
    int32_t bestScore = 0;
    size_t position = 0;
    for (auto it = tasks.begin(); it != tasks.end(); ++it, ++position) {
        const TaskPointer& best = bestPosition < tasks.size() ? tasks[bestPosition] : tasks.front();
        const int32_t score = taskScore(*it, best, bestScore);
        if (score == -1) {
            return position;
        }
        if (score > bestScore) {
            bestScore = score;
            bestPosition = position;
        }
    }
    return bestPosition;
}

/// The loop's side of the queue: the index's choice for the default scoring, the scan over the
/// whole queue for a handler that replaces it.
class DeviceHandlerBase::LoopChooser final : public QueueChooser<std::shared_ptr<AsyncTask>> {
  public:
    explicit LoopChooser(DeviceHandlerBase& owner)
        : handler(owner), scansQueue(owner.replacesTaskScore()) {}

    size_t choose(const QueueView<TaskPointer>& view) override {
        TaskIndex* index = scansQueue ? nullptr : TaskIndex::of(view);
        size_t position = view.items.size();
        if (index == nullptr) {
            position = handler.scanQueue(view.items);
        } else {
            const std::optional<uint64_t> stamp = index->select(
                SchedulingMemory{handler.deviceType, handler.deviceMask, handler.currentModelPath,
                                 handler.sameModelCount, handler.eagerBatchLimit});
            position = stamp ? view.positionOf(*stamp) : view.items.size();
        }
        if (position < view.items.size()) {
            // The loaded model once the loop has handed this task on.
            takenModel = view.items[position]->modelPath;
        }
        return position;
    }

    Want wants(const TaskPointer& task) const override {
        return want(task, handler.currentModelPath);
    }

    // A replaced `taskScore` reads what it likes: only a rescan after each change can tell.
    bool wakeOnEveryChange() const override { return scansQueue; }

    // The loop asks again after every task, and leaves the queue when an exception ends it;
    // a handler that declines tasks between takes is not counted as coming back.
    bool comesBack() const override {
        return !scansQueue && !declines.load(std::memory_order_acquire);
    }

    // Between takes the handler's thread updates its scheduling memory: what counts is the
    // model of the task it took, which its next choice will find loaded.
    Want wantsOnReturn(const TaskPointer& task) const override { return want(task, takenModel); }

    /// Set once by the handler's thread (`declineTasksBetweenTakes`); read under the queue's
    /// lock by `comesBack`.
    std::atomic<bool> declines{false};

  private:
    /// Eligible by device name and index; preferred on `loadedModel`.
    Want want(const TaskPointer& task, const std::string& loadedModel) const {
        if (task->deviceType != handler.deviceType ||
            (task->deviceMask & handler.deviceMask) == 0) {
            return Want::no;
        }
        return task->modelPath == loadedModel ? Want::preferred : Want::yes;
    }

    DeviceHandlerBase& handler;
    const bool scansQueue;
    /// Model of the task last chosen. Written and read under the queue's lock.
    std::string takenModel;
};

namespace {

/// The queue and chooser of the loop running on this thread, for `declineTasksBetweenTakes`.
struct RunningLoop {
    LimitedQueue<std::shared_ptr<AsyncTask>, FairLock>* queue = nullptr;
    QueueChooser<std::shared_ptr<AsyncTask>>* chooser = nullptr;
    std::atomic<bool>* declines = nullptr;
};
thread_local RunningLoop runningLoop;

/// Tells the queue when a loop stops asking for tasks, also when an exception ends it.
class LeaveQueue {
  public:
    LeaveQueue(LimitedQueue<std::shared_ptr<AsyncTask>, FairLock>& taskQueue,
               QueueChooser<std::shared_ptr<AsyncTask>>& loopChooser, std::atomic<bool>& declines)
        : queue(taskQueue), chooser(loopChooser) {
        runningLoop = RunningLoop{&queue, &chooser, &declines};
    }
    LeaveQueue(const LeaveQueue&) = delete;
    LeaveQueue& operator=(const LeaveQueue&) = delete;
    ~LeaveQueue() {
        runningLoop = RunningLoop{};
        queue.leaveChosen(chooser);
    }

  private:
    LimitedQueue<std::shared_ptr<AsyncTask>, FairLock>& queue;
    QueueChooser<std::shared_ptr<AsyncTask>>& chooser;
};

}  // namespace

void DeviceHandlerBase::declineTasksBetweenTakes() {
    if (runningLoop.queue != nullptr) {
        // From its next take on the handler is not counted between takes; for the present one
        // it leaves, which places a task left to it again. Once it no longer counts, leaving
        // returns without the lock.
        runningLoop.declines->store(true, std::memory_order_release);
        runningLoop.queue->leaveChosen(*runningLoop.chooser);
    }
}

void DeviceHandlerBase::inferenceLoop(LimitedQueue<std::shared_ptr<AsyncTask>, FairLock>& queue) {
    pthread_setname_np(pthread_self(), "QVDeviceHandler");
    markPluginThread();

    LoopChooser chooser(*this);
    const LeaveQueue leave(queue, chooser, chooser.declines);
    std::shared_ptr<AsyncTask> task;
    while (queue.takeChosen(task, chooser)) {
        const double nowMs =
            static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count()) *
            1e-9 * 1000.0;
        task->info.details[RuntimeAgentIf::TAG_INFERENCE_DURATION] = nowMs;

        // What the scheduling memory needs is read before the task is handed on: from then on
        // the handler's pipeline may be working on it.
        const bool sameModel = task->modelPath == currentModelPath;
        std::string newModelPath = sameModel ? std::string() : task->modelPath;
        const uint64_t newBatchLimit = task->eagerBatchSize;

        forwardAsync(std::move(task));

        if (sameModel) {
            ++sameModelCount;
        } else {
            currentModelPath = std::move(newModelPath);
            sameModelCount = 0;
            eagerBatchLimit = newBatchLimit;
        }
        task.reset();
    }
    inferenceLoopCleanup();
}

}  // namespace QV
