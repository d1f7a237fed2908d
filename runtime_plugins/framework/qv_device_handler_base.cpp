#include "qv_device_handler_base.h"

#include "qv_plugin_thread.h"
#include "qv_runtime_agent_if.h"
#include "qv_task_callback.h"
#include "qv_task_queue.h"

#include "qv_error_handling.h"

#include <chrono>
#include <deque>
#include <exception>
#include <string>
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

void DeviceHandlerBase::stampDispatchTime(AsyncTask& task) {
    nlohmann::json& details = task.info.details;
    if (!details.is_null() && !details.is_object()) {
        QV_ERROR_ADD(ErrorType::Error, QVErrorID::ErrBadParameter,
                     std::string("The frame's details (TaskInfo::details) must be a JSON object or "
                                 "null, not ") +
                         details.type_name() + "; the frame was not run");
    }
    const double nowMs =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count()) *
        1e-9 * 1000.0;
    details[RuntimeAgentIf::TAG_INFERENCE_DURATION] = nowMs;
}

void DeviceHandlerBase::reportDeviceOutcome(bool deviceFailed) noexcept {
    if (loopQueue != nullptr) {
        loopQueue->reportOutcome(*loopPlace, deviceFailed ? TaskQueue::Outcome::deviceFailed
                                                          : TaskQueue::Outcome::succeeded);
    }
}

void DeviceHandlerBase::inferenceLoop(TaskQueue& queue) {
    const PluginThread thread("QVDeviceHandler");

    TaskQueue::Place& place = queue.join(*this);
    loopQueue = &queue;
    loopPlace = &place;
    std::shared_ptr<AsyncTask> task;
    while (queue.take(place, task)) {
        // A frame whose time stamp cannot be written is not run: it fails alone, through its
        // callback, and the unit goes on serving.
        try {
            stampDispatchTime(*task);
        } catch (const std::exception& error) {
            callBackFailed(*task, error.what());
            task.reset();
            continue;
        }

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
