#pragma once
/// The base of every device handler: one unit of one device type, taking its work from the
/// runtime's central queue by scoring the queued tasks.

#include "qv_async_task.h"
#include "qv_export.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace QV {

class TaskQueue;
class TaskQueuePlace;

/// One unit of one device type. Its worker thread runs `inferenceLoop` on the runtime's queue:
/// each round takes the task that the front-to-back `taskScore` fold over the queue picks and
/// hands it to the derived handler's `forwardAsync` without the queue's lock. With the default
/// `taskScore` the pick comes from the queue's scheduling index, which finds the same task
/// without visiting every queued one; a handler that replaces `taskScore` gets the fold itself.
/// While nothing is eligible the worker sleeps in the queue; a push of a task it may take wakes
/// it with the task already chosen for it (see the queue's contract in the framework). Hosts and
/// plug-in call through the virtual table, so the order of the virtual operations is fixed:
/// `forwardAsync`, `inferenceLoopCleanup`, destructor, `taskScore`.
///
/// Scheduling memory (`currentModelPath`, `eagerBatchLimit`, `sameModelCount`) is written only
/// by the handler's own worker thread, never under the queue's lock; other threads read it only
/// under that lock while the worker sleeps in the queue (it went to sleep under that lock after
/// its last write, which orders the write before their read).
class QV_EXPORT DeviceHandlerBase {
  public:
    /// Handler for unit `index` of the device type named `deviceName`; its mask bit is
    /// bit (index mod 64).
    DeviceHandlerBase(const std::string& deviceName, uint64_t index);

    DeviceHandlerBase(const DeviceHandlerBase&) = delete;
    DeviceHandlerBase& operator=(const DeviceHandlerBase&) = delete;

    /// Takes over one task chosen by the loop; called on the worker thread without the queue
    /// lock. An exception ends the worker: the handler takes no more tasks and the runtime logs
    /// the exception when it collects the worker.
    virtual void forwardAsync(std::shared_ptr<AsyncTask> task) = 0;

    /// Called once, on the worker thread, when the loop ends because the queue was stopped (not
    /// when an exception ends it). Does nothing here.
    virtual void inferenceLoopCleanup();

    virtual ~DeviceHandlerBase();

    /// Score of `task` against the best task so far (`best`, the front task while there is
    /// none) and its score `bestScore` (0: none yet). Meanings for the loop: -1 takes the task
    /// at once, 0 means not eligible, a positive value competes (the higher the better, ties go
    /// to the task nearer the front). This version: 0 unless `task` asks for this handler's
    /// device name and allows its mask bit; otherwise `bestScore` + 1 for a smaller frame of
    /// the best task's model and job, or for a task of the current model while the best is of
    /// another and the eager batch is not used up; 1 else. Called only under the queue lock.
    virtual int32_t taskScore(const std::shared_ptr<AsyncTask>& task,
                              const std::shared_ptr<AsyncTask>& best, int32_t bestScore);

    /// The worker's body: names the thread "QVDeviceHandler", then repeatedly takes the best
    /// scoring task from `queue` (chosen on this thread or, while it sleeps, by the pusher),
    /// stamps `TAG_INFERENCE_DURATION` (wall-clock milliseconds since the epoch) into its details
    /// and calls `forwardAsync`. Blocks, without using the processor, while no queued task is
    /// eligible. Returns after `inferenceLoopCleanup` once the queue is stopped; tasks still queued
    /// are not dispatched. A task whose details are neither null nor an object (or whose stamp
    /// cannot get memory) is not handed on: it gets its one callback, with an empty container and
    /// the report in `errorMessage`, and the loop goes on. Exceptions from `forwardAsync` leave at
    /// once.
    void inferenceLoop(TaskQueue& queue);

  protected:
    /// Tells the scheduler how the device work of one frame ended on this unit: `deviceFailed`
    /// for a failed run or model load, false for a run that succeeded (failures of the frame's
    /// own inputs are not reported). A unit whose device keeps failing while other units of its
    /// type succeed leaves rotation for a while; a success brings it back. Called from either of
    /// the handler's threads while its loop runs; outside the loop it does nothing. A success
    /// costs no lock while the unit has no trouble. Never throws.
    void reportDeviceOutcome(bool deviceFailed) noexcept;

    /// Device name this handler serves.
    std::string deviceType;
    /// Unit index within the device type.
    int32_t handlerIndex;
    /// This handler's bit for task device masks.
    uint64_t deviceMask;
    /// `modelPath` of the last task dispatched.
    std::string currentModelPath;
    /// `eagerBatchSize` of the task that last changed `currentModelPath`.
    uint64_t eagerBatchLimit = 1;
    /// Tasks dispatched since that change with the same model, not counting the one that
    /// changed it.
    uint64_t sameModelCount = 0;

  private:
    /// The queue and place of the running loop, for `reportDeviceOutcome`; set by the loop's
    /// thread before it takes its first task (which orders the write before any report).
    TaskQueue* loopQueue = nullptr;
    TaskQueuePlace* loopPlace = nullptr;

    // The queue reads the scheduling memory of a sleeping handler to choose its task for it.
    friend class TaskQueue;

    /// Writes the dispatch time into `task.info.details`. Reports `ErrBadParameter` (raises
    /// `QVException`) for details that are neither null nor an object; may throw
    /// `std::bad_alloc`.
    static void stampDispatchTime(AsyncTask& task);
    /// Whether this object's `taskScore` is another than the base's.
    bool replacesTaskScore();
    /// The choice of the front-to-back `taskScore` fold over `tasks`, or `tasks.size()` for none.
    size_t scanQueue(const std::deque<std::shared_ptr<AsyncTask>>& tasks);
};

}  // namespace QV
