#pragma once
/// The hand-off between the two threads of one Metis core's handler: the scheduling thread, which
/// pads tasks and delivers finished ones, and the pipeline thread, which runs them on the core.

#include "qv_async_task.h"

#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

/// The hand-off protocol of one core. Three slots and the in-flight count, all guarded by
/// `pipelineMutex`; each thread waits on a condition of its own, notified (one waiter: that
/// thread) only by changes it waits for:
/// - `readyTask`: a padded task waiting for the core. Produced only by the scheduling thread
///   (`handOver`, which finds it empty), consumed only by the pipeline thread.
/// - `finishedTask`: a task whose run ended while `readyTask` was full. Produced only by the
///   pipeline thread, in the same step in which it takes `readyTask` (`takeNextAfterRun`);
///   consumed (delivered) by the scheduling thread, which is then waiting in `deliverUntilTaken`
///   for that very step.
/// - `stopMarker`: set once by `stop` after the last task; the pipeline thread ends when it finds
///   it with `readyTask` empty.
///
/// When a run ends, the pipeline thread takes `readyTask` (if one waits) at once and starts it,
/// handing the finished task to the scheduling thread: no other thread has to wake for the core
/// to go on. With nothing ready it delivers the finished task itself, then waits for `readyTask`
/// or `stopMarker`. The scheduling thread hands its padded task over and, before it chooses the
/// next one, delivers `finishedTask` whenever one appears, until `readyTask` has been taken and
/// nothing is left to deliver; so the core's next task is chosen only once the core has room for
/// it, from the queue as it is then. At that moment the core holds at most the task on the
/// device and one the pipeline thread is delivering; it never holds more than one running, one
/// ready and one finished task. Every task is delivered exactly once, by the one thread that
/// holds it outside the slots.
///
/// Who waits for what: the pipeline thread on `pipelineWake` for `readyTask` or `stopMarker`
/// (woken by `handOver` and `stop`); the scheduling thread on `schedulerWake` for `readyTask` to
/// be taken, `finishedTask` to appear or `inFlight` to reach 0 (woken by the pipeline thread;
/// raising `inFlight` or lowering it to other values wakes nobody). No lock is held while a task
/// is delivered, and none of the system's other locks is taken under `pipelineMutex`.
///
/// Delivery is the handler's: the operations that deliver take a `deliver(TaskPointer& task,
/// bool runFailed)` callable, called without the lock, which must count the task out
/// (`countOut`) once it is called back.
class AxeleraCorePipeline {
  public:
    using TaskPointer = std::shared_ptr<QV::AsyncTask>;

    // --- scheduling thread ---

    /// Counts a task in before it is prepared.
    void countIn() {
        // Only the scheduling thread waits for the count, and it is the one raising it: nobody to
        // wake.
        std::lock_guard<std::mutex> guard(pipelineMutex);
        ++inFlight;
    }

    /// Puts `task` (moved from) into the empty `readyTask` and wakes the pipeline thread.
    void handOver(TaskPointer& task) {
        {
            std::lock_guard<std::mutex> guard(pipelineMutex);
            assert(readyTask == nullptr && "a task is handed over only once the last was taken");
            readyTask = std::move(task);
        }
        pipelineWake.notify_one();
    }

    /// Delivers finished tasks until `readyTask` is empty and nothing is left to deliver.
    template <typename Deliver>
    void deliverUntilTaken(Deliver&& deliver) {
        deliverFinishedWhile([this] { return readyTask != nullptr; }, deliver);
    }

    /// Delivers finished tasks until no task is in flight.
    template <typename Deliver>
    void deliverUntilDrained(Deliver&& deliver) {
        deliverFinishedWhile([this] { return inFlight != 0; }, deliver);
    }

    /// Sets the stop marker, after the last task, and wakes the pipeline thread.
    void stop() {
        {
            std::lock_guard<std::mutex> guard(pipelineMutex);
            stopMarker = true;
        }
        pipelineWake.notify_one();
    }

    /// Whether a padded task waits in `readyTask` now. A snapshot; blocks only for the lock.
    bool taskWaiting() {
        std::lock_guard<std::mutex> guard(pipelineMutex);
        return readyTask != nullptr;
    }

    // --- pipeline thread ---

    /// Takes the padded task waiting for the core, waiting for one; null once the stop marker is
    /// reached with nothing ready.
    TaskPointer awaitReadyTask() {
        TaskPointer task;
        {
            std::unique_lock<std::mutex> lock(pipelineMutex);
            pipelineWake.wait(lock, [this] { return readyTask != nullptr || stopMarker; });
            // A task handed in before the stop marker still runs.
            task = std::move(readyTask);
        }
        if (task != nullptr) {
            schedulerWake.notify_one();
        }
        return task;
    }

    /// Called when the run of `task` has ended (`runFailed` telling how): takes the ready task,
    /// if one waits, and returns it (null when none does). With a ready task and `finishedTask`
    /// free, `task` is moved there for the scheduling thread to deliver; otherwise it stays in
    /// `task` and the caller delivers it.
    TaskPointer takeNextAfterRun(TaskPointer& task, bool runFailed) {
        TaskPointer next;
        {
            std::lock_guard<std::mutex> guard(pipelineMutex);
            if (readyTask != nullptr) {
                next = std::move(readyTask);
                if (finishedTask == nullptr) {
                    finishedTask = std::move(task);
                    finishedRunFailed = runFailed;
                }
            }
        }
        if (next != nullptr) {
            schedulerWake.notify_one();
        }
        return next;
    }

    // --- either thread ---

    /// Counts a called-back task out.
    void countOut() {
        bool drained = false;
        {
            std::lock_guard<std::mutex> guard(pipelineMutex);
            drained = --inFlight == 0;
        }
        // The scheduling thread waits for the count only to reach 0 (`deliverUntilDrained`).
        if (drained) {
            schedulerWake.notify_one();
        }
    }

  private:
    /// Delivers `finishedTask` whenever one appears, as long as `pending()` (called under
    /// `pipelineMutex`) holds or something is left to deliver. Scheduling thread only.
    template <typename Pending, typename Deliver>
    void deliverFinishedWhile(Pending pending, Deliver& deliver) {
        std::unique_lock<std::mutex> lock(pipelineMutex);
        for (;;) {
            if (finishedTask != nullptr) {
                TaskPointer finished = std::move(finishedTask);
                const bool runFailed = finishedRunFailed;
                lock.unlock();
                deliver(finished, runFailed);
                // The task is released here, outside the lock.
                finished.reset();
                lock.lock();
            } else if (!pending()) {
                return;
            } else {
                schedulerWake.wait(lock);
            }
        }
    }

    /// Guards `readyTask`, `finishedTask`, `finishedRunFailed`, `stopMarker` and `inFlight`.
    /// Never held together with another lock of the system, nor while calling out.
    std::mutex pipelineMutex;
    /// The pipeline thread waits on this for `readyTask` or `stopMarker`; notified after
    /// `pipelineMutex` is released, when either is set.
    std::condition_variable pipelineWake;
    /// The scheduling thread waits on this; notified after `pipelineMutex` is released, when
    /// `readyTask` is taken (with `finishedTask` set or not) and when `inFlight` reaches 0.
    std::condition_variable schedulerWake;
    /// The padded task waiting for the core.
    TaskPointer readyTask;
    /// A task whose run ended, left for the scheduling thread to deliver.
    TaskPointer finishedTask;
    /// Whether the run of `finishedTask` failed (its error text is then in its `info`).
    bool finishedRunFailed = false;
    /// Set once, after the last task, by `stop`.
    bool stopMarker = false;
    /// Tasks counted in and not yet called back.
    int32_t inFlight = 0;
};
