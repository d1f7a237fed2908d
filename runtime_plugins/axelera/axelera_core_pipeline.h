#pragma once
/// The hand-off between the two threads of one Metis core's handler: the scheduling thread, which
/// pads tasks and delivers finished ones, and the pipeline thread, which runs them on the core.

#include "qv_async_task.h"
#include "qv_limited_queue.h"

#include <atomic>
#include <cassert>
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
/// marks its wake word `asleep` (still under the mutex), releases the mutex and blocks in the
/// kernel while the word stays `asleep`; then it takes the mutex again and re-tests. A change a
/// thread may wait for reads that thread's word under the mutex and, only when it finds it
/// `asleep`, sets it `awake` and wakes the thread once the mutex is released. Both read the word
/// under the mutex, so a change either comes before the test (and is seen) or finds the word
/// `asleep` (and wakes): no wake-up is lost, and a thread nobody waits for costs no system call.
/// The woken thread takes the mutex after its waker has released it, so neither the wake nor
/// the unlocks around it make a second system call (a condition variable re-takes its mutex
/// marked contended, so the next unlock of that mutex always entered the kernel). A wake-up that
/// finds its thread already awake or asleep again only makes it re-test.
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
        return pipelineWake.load(std::memory_order_acquire) == asleep;
    }

    /// Whether the scheduling thread sleeps, or is about to, in one of its waits. A snapshot for
    /// tests; never blocks.
    bool schedulingThreadSleeping() const {
        return schedulerWake.load(std::memory_order_acquire) == asleep;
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

    /// Values of a wake word.
    static constexpr uint32_t awake = 0;
    static constexpr uint32_t asleep = 1;

    /// Sleeps until a change wakes this thread: `lock` holds `pipelineMutex` on entry and on
    /// return; the caller re-tests what it waits for. `word` is the calling thread's own.
    static void sleepUntilWoken(std::unique_lock<std::mutex>& lock, std::atomic<uint32_t>& word) {
        // Relaxed: the word is stored and tested by wakers under the mutex, which orders them.
        word.store(asleep, std::memory_order_relaxed);
        lock.unlock();
        // Acquire, pairing with `wakeUp`'s release; the state itself is re-read under the mutex.
        while (word.load(std::memory_order_acquire) == asleep) {
            QV::detail::futexWait(word, asleep);
        }
        lock.lock();
    }

    /// Whether the owner of `word` sleeps (or is about to), so that a change just made under
    /// `pipelineMutex` must wake it. Called under the mutex.
    static bool sleeping(const std::atomic<uint32_t>& word) {
        // Relaxed: written under the mutex by its owner, read here under the same mutex.
        return word.load(std::memory_order_relaxed) == asleep;
    }

    /// Wakes the owner of `word` when `wake` (the answer of `sleeping`) says so. Called after
    /// `pipelineMutex` is released, so that the woken thread finds it free.
    static void wakeUp(bool wake, std::atomic<uint32_t>& word) {
        if (wake) {
            word.store(awake, std::memory_order_release);
            QV::detail::futexWake(&word);
        }
    }

    /// Guards `readyTask`, `finishedTask`, `finishedRunFailed`, `stopMarker` and `inFlight`.
    /// Never held together with another lock of the system, nor while calling out.
    std::mutex pipelineMutex;
    /// The pipeline thread's wake word: it sleeps on it for `readyTask` or `stopMarker`; woken
    /// after `pipelineMutex` is released, when either is set. Set `asleep` only by its owner and
    /// under the mutex; set `awake` by its waker after the mutex is released.
    std::atomic<uint32_t> pipelineWake{awake};
    /// The scheduling thread's wake word, set as `pipelineWake`: woken after `pipelineMutex` is
    /// released, when `readyTask` is taken (with `finishedTask` set or not) and when `inFlight`
    /// reaches 0.
    std::atomic<uint32_t> schedulerWake{awake};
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
