#pragma once
/// The hand-off between the two threads of one Metis core (`AxeleraCore`): its handler's scheduling
/// thread, which pads tasks and delivers finished ones, and the pipeline thread, which runs them
/// on the core.

#include "qv_async_task.h"
#include "qv_plugin_thread.h"

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

/// The hand-off protocol of one core. Three slots and the in-flight count, all guarded by
/// `pipelineMutex`; each thread waits on a wake word of its own, woken (one waiter: that thread)
/// only by changes it waits for:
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
/// How a thread sleeps: having found under `pipelineMutex` that what it waits for is absent, it
/// marks itself sleeping (still under the mutex) and waits on its own condition variable; then
/// it re-tests. A change a thread may wait for reads that thread's mark under the mutex and, only
/// when it is set, clears it and notifies the thread once the mutex is released. Both read the
/// mark under the mutex, so a change either comes before the test (and is seen) or finds the
/// mark set (and wakes): no wake-up is lost, and a thread nobody waits for costs no
/// notification. A spurious wake-up only makes the thread re-test.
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
        bool wake = false;
        {
            std::lock_guard<std::mutex> guard(pipelineMutex);
            assert(readyTask == nullptr && "a task is handed over only once the last was taken");
            readyTask = std::move(task);
            wake = sleeping(pipelineWake);
        }
        wakeUp(wake, pipelineWake);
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
        bool wake = false;
        {
            std::lock_guard<std::mutex> guard(pipelineMutex);
            stopMarker = true;
            wake = sleeping(pipelineWake);
        }
        wakeUp(wake, pipelineWake);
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
        bool wake = false;
        {
            std::unique_lock<std::mutex> lock(pipelineMutex);
            while (readyTask == nullptr && !stopMarker) {
                sleepUntilWoken(lock, pipelineWake);
            }
            // A task handed in before the stop marker still runs.
            task = std::move(readyTask);
            wake = task != nullptr && sleeping(schedulerWake);
        }
        wakeUp(wake, schedulerWake);
        return task;
    }

    /// Called when the run of `task` has ended (`runFailed` telling how): takes the ready task,
    /// if one waits, and returns it (null when none does). With a ready task and `finishedTask`
    /// free, `task` is moved there for the scheduling thread to deliver; otherwise it stays in
    /// `task` and the caller delivers it.
    TaskPointer takeNextAfterRun(TaskPointer& task, bool runFailed) {
        TaskPointer next;
        bool wake = false;
        {
            std::lock_guard<std::mutex> guard(pipelineMutex);
            if (readyTask != nullptr) {
                next = std::move(readyTask);
                if (finishedTask == nullptr) {
                    finishedTask = std::move(task);
                    finishedRunFailed = runFailed;
                }
                wake = sleeping(schedulerWake);
            }
        }
        wakeUp(wake, schedulerWake);
        return next;
    }

    // --- snapshots for tests, any thread ---

    /// Whether the pipeline thread sleeps, or is about to, waiting for a ready task or the stop
    /// marker. A snapshot for tests; never blocks.
    bool pipelineThreadSleeping() const {
        return pipelineWake.sleeping.load(std::memory_order_acquire);
    }

    /// Whether the scheduling thread sleeps, or is about to, in one of its waits. A snapshot for
    /// tests; never blocks.
    bool schedulingThreadSleeping() const {
        return schedulerWake.sleeping.load(std::memory_order_acquire);
    }

    // --- either thread ---

    /// Counts a called-back task out.
    void countOut() {
        bool wake = false;
        {
            std::lock_guard<std::mutex> guard(pipelineMutex);
            // The scheduling thread waits for the count only to reach 0 (`deliverUntilDrained`).
            wake = --inFlight == 0 && sleeping(schedulerWake);
        }
        wakeUp(wake, schedulerWake);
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
                sleepUntilWoken(lock, schedulerWake);
            }
        }
    }

    /// Where one of the two threads sleeps.
    struct Wake {
        /// Set by its thread before it waits, cleared by the change that wakes it; written only
        /// under `pipelineMutex` (atomic for the snapshots above).
        std::atomic<bool> sleeping{false};
        std::condition_variable signal;
    };

    /// Sleeps until a change wakes this thread: `lock` holds `pipelineMutex` on entry and on
    /// return; the caller re-tests what it waits for. `wake` is the calling thread's own.
    static void sleepUntilWoken(std::unique_lock<std::mutex>& lock, Wake& wake) {
        wake.sleeping.store(true, std::memory_order_relaxed);
        QV::AwayFromPlugin asleep;
        wake.signal.wait(lock);
        // A spurious wake-up leaves the mark set; the waker's test stays right either way.
        wake.sleeping.store(false, std::memory_order_relaxed);
        asleep.comeBack(lock);
    }

    /// Whether the owner of `wake` sleeps (or is about to), so that a change just made under
    /// `pipelineMutex` must wake it; clears the mark when so. Called under the mutex.
    static bool sleeping(Wake& wake) {
        return wake.sleeping.exchange(false, std::memory_order_relaxed);
    }

    /// Wakes the owner of `wake` when `needed` (the answer of `sleeping`) says so. Called after
    /// `pipelineMutex` is released, so that the woken thread finds it free; `wake` is a member,
    /// alive as long as both threads.
    static void wakeUp(bool needed, Wake& wake) {
        if (needed) {
            wake.signal.notify_one();
        }
    }

    /// Guards `readyTask`, `finishedTask`, `finishedRunFailed`, `stopMarker` and `inFlight`.
    /// Never held together with another lock of the system, nor while calling out.
    std::mutex pipelineMutex;
    /// Where the pipeline thread sleeps for `readyTask` or `stopMarker`; woken after
    /// `pipelineMutex` is released, when either is set.
    Wake pipelineWake;
    /// Where the scheduling thread sleeps: woken after `pipelineMutex` is released, when
    /// `readyTask` is taken (with `finishedTask` set or not) and when `inFlight` reaches 0.
    Wake schedulerWake;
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
