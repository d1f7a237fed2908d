#pragma once
/// The runtime's central task queue: the tasks accepted and not yet taken, the scheduling index,
/// and a place for each device handler, where it sleeps while nothing is eligible for it.

#include "qv_async_task.h"
#include "qv_task_index.h"
#include "qv_unit_health.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace QV {

class DeviceHandlerBase;
class TaskQueue;

/// One handler's place in the runtime queue: where it sleeps, where a task chosen for it is put,
/// and its unit's health. Owned by the queue, so that a push may wake it after letting go of the
/// mutex.
class TaskQueuePlace {
  public:
    TaskQueuePlace(DeviceHandlerBase& owner, bool scans, std::string type, uint64_t mask,
                   int32_t index)
        : handler(owner),
          scansQueue(scans),
          deviceType(std::move(type)),
          deviceMask(mask),
          unitIndex(index) {}

  private:
    friend class TaskQueue;
    DeviceHandlerBase& handler;
    /// The handler replaces `taskScore`: it chooses by the scan, on its own thread only.
    const bool scansQueue;
    /// The handler's device name, mask bit and unit index, copied when it joined: the queue
    /// reads them for other places than the caller's, whose handlers may be gone (a runtime
    /// collects its workers one by one, and each worker's handler goes with it).
    const std::string deviceType;
    const uint64_t deviceMask;
    const int32_t unitIndex;
    /// Listed in the queue's sleepers. Guarded by the queue's mutex.
    bool asleep = false;
    /// The task chosen for it while it slept; written under the queue's mutex before `woken` is
    /// set, read by the handler's thread after it has seen `woken` (`wakeMutex` orders the two).
    std::shared_ptr<AsyncTask> handed;
    /// Set (under `wakeMutex`) once for every time the place leaves `sleepers`; cleared by the
    /// place's thread when it has seen it.
    bool woken = false;
    std::mutex wakeMutex;
    /// Notified after `woken` is set.
    std::condition_variable wakeSignal;
    /// Whether the unit is in rotation. Guarded by the queue's mutex.
    UnitHealth health;
    /// `health.troubled()`, written under the queue's mutex: a success of a unit without trouble
    /// needs nothing else (acquire/release with that write).
    std::atomic<bool> troubled{false};
    /// Frames that succeeded on this unit; counted by its own threads (relaxed), summed under
    /// the queue's mutex for the health of the others.
    std::atomic<uint64_t> successes{0};
    /// Next in the list of places a change woke, to be woken once the queue's mutex is let go.
    /// Guarded by that mutex until then.
    TaskQueuePlace* nextWoken = nullptr;
};

/// The one queue every handler of a runtime takes its tasks from.
///
/// The whole mechanism: one `mutex` guards the queued tasks, their index and the list of
/// sleeping handlers. A handler's loop takes its next task under the mutex: the task the
/// handler's scoring chooses, found through `TaskIndex` for the default `taskScore` or by the
/// front-to-back scan for a handler that replaces it. When nothing is eligible, the handler is
/// listed as asleep (in the same hold of the mutex in which it chose nothing) and sleeps on a
/// condition variable of its own. A push, under the mutex, looks for a sleeping handler that may
/// take the new task (one whose loaded model is the task's first, else the one asleep longest),
/// makes that handler's choice for it exactly as the handler would make it, removes the chosen
/// task, puts it into the handler's place and wakes that handler alone; the woken handler returns
/// the task without taking the mutex again. A handler that replaces `taskScore` cannot be chosen
/// for (its scoring may read anything, and runs only on its own thread): it is woken by every
/// change to the queue instead and chooses again itself. `stop` wakes every sleeper.
///
/// Why no task waits while a handler that may take it sleeps: a handler goes to sleep only in
/// the hold of the mutex in which it found nothing eligible, so every later push sees it; each
/// push hands a task to a sleeper whenever one may take the new task, and removing a task makes
/// nothing eligible for anybody. A woken handler returns to its loop, which chooses again
/// before it can sleep again.
///
/// A standard mutex, not the ticket lock of `LimitedQueue`: ticket order is nothing a host can
/// observe, and under preemption a ticket lock hands the lock to a thread that may not be
/// running, so every thread behind it waits for the scheduler (at 16 cards with every processor
/// busy, 0.68 of the direct loop's rate).
///
/// Threads: producers are host threads (through `AsyncRuntimeBase::forwardAsync`); consumers are
/// the handlers' worker threads, one `Place` each; `stop` and destruction come from the thread
/// that terminates the runtime. The mutex is never held while a task is handed on, called back
/// or released.
///
/// Unit health: a unit whose device keeps failing while others of its type succeed leaves
/// rotation (`UnitHealth`); while out, it chooses only among the tasks that no unit in rotation
/// may take, and a push hands it only such a task, so a frame its mask allows only on units out
/// of rotation is not held back. While every unit is in rotation no choice looks at it.
class TaskQueue {
  public:
    using TaskPointer = std::shared_ptr<AsyncTask>;

    using Place = TaskQueuePlace;

    /// How a frame ended on a unit, as far as the unit's health goes.
    enum class Outcome { succeeded, deviceFailed };

    TaskQueue();
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    /// Releases every task still queued, without calling it back. No thread may still use the
    /// queue.
    ~TaskQueue();

    /// Appends `task`, writes its sequence number (0, 1, 2, ...) into `taskId` and returns true;
    /// wakes at most one sleeping handler with a default scoring, having chosen its task for it,
    /// and every sleeping handler that scans. Returns false, taking nothing, once the queue is
    /// stopped. Blocks only for the mutex; throws `std::bad_alloc` when the task cannot be
    /// indexed (it is then not queued).
    bool push(const TaskPointer& task);

    /// A place for `handler`'s loop; call once per loop, from the loop's thread. Blocks only for
    /// the mutex.
    Place& join(DeviceHandlerBase& handler);

    /// Takes the task the handler of `place` chooses into `out` and returns true; sleeps while
    /// nothing queued is eligible for it. Returns false, taking nothing, once the queue is
    /// stopped. Called only from the place's own loop thread; an exception from a replaced
    /// `taskScore` leaves with the mutex released.
    bool take(Place& place, TaskPointer& out);

    /// Stops the queue for good and wakes every sleeping handler; the tasks stay queued. Blocks
    /// only for the mutex.
    void stop();

    /// Tells the queue how a frame ended on the unit of `place`, from either of the unit's
    /// threads: a unit whose device keeps failing while others of its type succeed leaves
    /// rotation for a while (see `UnitHealth`), and a success brings it back. A change is
    /// reported once, as a warning through the error collection and the log. A success of a
    /// unit without trouble takes no lock; otherwise blocks for the mutex. Never throws.
    void reportOutcome(Place& place, Outcome outcome) noexcept;

    /// Whether unit `unit` of device type `deviceType` is in rotation (true for a unit the
    /// queue does not know). A snapshot; blocks only for the mutex.
    bool inRotation(const std::string& deviceType, int32_t unit) const;

    /// Whether `stop` has been called.
    bool isStopped() const noexcept { return stopped.load(std::memory_order_acquire); }

    /// Removes and returns every queued task, oldest first. Blocks only for the mutex.
    std::vector<TaskPointer> takeAll();

    /// Number of tasks queued now. Blocks only for the mutex.
    size_t size();

    /// Handlers asleep in the queue now. A snapshot; blocks only for the mutex.
    size_t sleepingHandlers();

    /// Times a sleeping handler has been woken so far (by a push, a change it scans after, or
    /// `stop`). A snapshot for tests.
    uint64_t wakeUps() const noexcept { return wakeUpCount.load(std::memory_order_relaxed); }

  private:
    /// Position of the task the handler of `place` chooses, or `tasks.size()` for none. Under
    /// the mutex; may throw only from a replaced `taskScore`.
    size_t choose(const Place& place);
    /// Removes the task at `position` for `place`, which takes it. Under the mutex.
    TaskPointer takeAt(Place& place, size_t position) noexcept;
    /// Reports a change of the rotation of `unit` through the error path, as a warning. Called
    /// without the mutex.
    static void reportRotation(const DeviceHandlerBase& unit, UnitHealth::Change change,
                               UnitHealth::Clock::duration backOff) noexcept;
    /// Mask bits of the units of `deviceType` in rotation. Under the mutex.
    uint64_t rotationMask(const std::string& deviceType) const;
    /// Whether the unit of `place` may take `task` under the rotation: in rotation (or probing),
    /// or no unit in rotation may take it. Under the mutex.
    bool rotationAllows(const Place& place, const AsyncTask& task,
                        UnitHealth::Clock::time_point now) const;
    /// Removes the task at `position` and returns it. Under the mutex; never throws.
    TaskPointer removeAt(size_t position) noexcept;
    /// Unlists `place` from `sleepers` and adds it to the list `woken`. Under the mutex; never
    /// allocates, so a place taken out of `sleepers` is always released.
    void wakeLater(Place& place, Place*& woken) noexcept;
    /// Wakes the thread of each place in the list `woken`, after the mutex was let go.
    void signal(Place* woken) noexcept;
    /// Wakes every sleeper that scans, since a task came or went. Under the mutex.
    void wakeScanners(Place*& woken) noexcept;

    mutable std::mutex mutex;
    /// Queued tasks, oldest first, and their sequence numbers (strictly growing). Guarded by
    /// `mutex`.
    std::deque<TaskPointer> tasks;
    std::deque<uint64_t> stamps;
    /// The default scoring's view of `tasks`. Guarded by `mutex`.
    TaskIndex index;
    /// Number for the next task pushed. Guarded by `mutex`.
    uint64_t sequence = 0;
    /// Places of sleeping handlers, the one asleep longest first. Guarded by `mutex`.
    std::vector<Place*> sleepers;
    /// How many of `sleepers` scan. Guarded by `mutex`.
    size_t sleepingScanners = 0;
    /// Every handler's place; stable addresses. Guarded by `mutex`.
    std::list<Place> places;
    /// Units out of rotation. Guarded by `mutex`; while 0 no choice looks at the rotation.
    size_t unitsOut = 0;
    /// Set once under `mutex` by `stop`; read without it only by `isStopped`.
    std::atomic<bool> stopped{false};
    std::atomic<uint64_t> wakeUpCount{0};
};

}  // namespace QV
