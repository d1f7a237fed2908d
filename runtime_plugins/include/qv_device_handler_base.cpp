/*
 * Lets one device unit pull its work from the shared queue. The queue runs the scoring fold under
 * its lock, and the winner is stamped and handed to the derived handler with the lock released.
 * The model path, batch limit and run count recorded after each hand-over steer the scoring of the
 * next round.
 */
#include "qv_device_handler_base.h"

#include "qv_plugin_thread.h"
#include "qv_runtime_agent_if.h"

#include <pthread.h>

#include <chrono>
#include <deque>
#include <utility>

namespace QV {

// The modulo keeps the shift below 64, beyond which it would be undefined; units 1 and 65
// therefore share bit 1.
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
    // No eligible task has been found yet, so `best` is only the front task as a placeholder and
    // must not be compared.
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
        // With a limit of 8 this is reached for counts 0 to 6: the task that switched the model
        // plus seven more make eight. A limit of 1 gives no preference.
        return bestScore + 1;
    }
    // Cannot beat an existing best score, so the task nearer the front stays chosen.
    return 1;
}

void DeviceHandlerBase::inferenceLoop(LimitedQueue<std::shared_ptr<AsyncTask>, FairLock>& queue) {
    pthread_setname_np(pthread_self(), "QVDeviceHandler");
    markPluginThread();

    using TaskList = std::deque<std::shared_ptr<AsyncTask>>;
    const auto chooseTask = [this](const TaskList& tasks) -> size_t {
        size_t bestPosition = tasks.size();
        int32_t bestScore = 0;
        size_t position = 0;
        for (auto it = tasks.begin(); it != tasks.end(); ++it, ++position) {
            const std::shared_ptr<AsyncTask>& best =
                bestPosition < tasks.size() ? tasks[bestPosition] : tasks.front();
            const int32_t score = taskScore(*it, best, bestScore);
            if (score == -1) {
                return position;
            }
            if (score > bestScore) {
                bestScore = score;
                bestPosition = position;
            }
        }
        // Still `tasks.size()` when every score was 0; the queue then waits for a change and asks
        // again.
        return bestPosition;
    };

    std::shared_ptr<AsyncTask> task;
    while (queue.takeSelected(task, chooseTask)) {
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

        // If this throws, the scheduling memory below stays unchanged and `inferenceLoopCleanup`
        // is not reached.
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
