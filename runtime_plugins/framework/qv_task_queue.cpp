/*
 * Moves each task from the pushing thread to one handler thread, either straight into a sleeper's
 * place or by way of the queue. `push` and `take` share one route: `choose` yields a position,
 * `takeAt` takes it, and `removeAt` keeps `tasks`, `stamps` and `index` in step. Places to wake
 * are chained through `nextWoken` under the mutex by `wakeLater`, and `signal` walks that chain
 * once the mutex is released. `reportOutcome` updates the units' health from finished frames, and
 * `unitsOut` decides whether choices consult it. A handler's thread calls `join` first, then
 * `take` until it returns false.
 */
#include "qv_task_queue.h"

#include "qv_device_handler_base.h"
#include "qv_plugin_thread.h"

#include "qv_error_handling.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

namespace QV {

namespace {

/// Whether a handler serving `deviceType` with mask bit `deviceMask` may take `task` at all.
bool eligible(const std::string& deviceType, uint64_t deviceMask, const AsyncTask& task) {
    // A task mask of 6 admits the units with bits 2 and 4, but not the one with bit 1.
    return task.deviceType == deviceType && (task.deviceMask & deviceMask) != 0;
}

}  // namespace

TaskQueue::TaskQueue() = default;

TaskQueue::~TaskQueue() {
    std::deque<TaskPointer> released;
    {
        std::lock_guard<std::mutex> guard(mutex);
        released.swap(tasks);
        stamps.clear();
    }
    // `released` goes last, outside the mutex: task destructors may take other locks.
}

bool TaskQueue::push(const TaskPointer& task) {
    Place* woken = nullptr;
    Place* handedTo = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex);
        // `stopped` is written under this mutex, so a relaxed read is enough, and no task can be
        // appended after `stop` has let go of it.
        if (stopped.load(std::memory_order_relaxed)) {
            return false;
        }
        const uint64_t stamp = sequence;
        // The index goes first because it undoes its own failure. If either deque then throws, the
        // steps already done are reversed and the exception passes on. `taskId` and `sequence`
        // change only after all three have grown, so a failed push uses up no number.
        index.appended(task, stamp);
        try {
            tasks.push_back(task);
            try {
                stamps.push_back(stamp);
            } catch (...) {
                tasks.pop_back();
                throw;
            }
        } catch (...) {
            index.removed(task, stamp);
            throw;
        }
        task->taskId = stamp;
        ++sequence;

        // The sleeper to hand the task to: one on the task's model first, else the one asleep
        // longest. Every sleeper found nothing eligible before this push, so its choice now is
        // the new task; it is made all the same, as the handler would make it.
        Place* firstEligible = nullptr;
        const auto now = unitsOut != 0 ? UnitHealth::Clock::now() : UnitHealth::Clock::time_point();
        // With A (model m1) and B (model m2) both eligible and A asleep longer, a task for m2 goes
        // to B, while a task for m3 goes to A.
        for (Place* sleeper : sleepers) {
            if (sleeper->scansQueue) {
                continue;
            }
            const DeviceHandlerBase& handler = sleeper->handler;
            if (!eligible(handler.deviceType, handler.deviceMask, *task) ||
                (unitsOut != 0 && !rotationAllows(*sleeper, *task, now))) {
                continue;
            }
            if (handler.currentModelPath == task->modelPath) {
                handedTo = sleeper;
                break;
            }
            if (firstEligible == nullptr) {
                firstEligible = sleeper;
            }
        }
        if (handedTo == nullptr) {
            handedTo = firstEligible;
        }
        if (handedTo != nullptr) {
            const size_t position = choose(*handedTo);
            // The sleeper is unlisted only together with a task for it; without one, the new task
            // stays queued and the sleeper stays listed.
            if (position < tasks.size()) {
                handedTo->handed = takeAt(*handedTo, position);
                wakeLater(*handedTo, woken);
            }
        }
        if (sleepingScanners != 0) {
            wakeScanners(woken);
        }
    }
    signal(woken);
    return true;
}

TaskQueue::Place& TaskQueue::join(DeviceHandlerBase& handler) {
    const bool scans = handler.replacesTaskScore();
    std::lock_guard<std::mutex> guard(mutex);
    // Room for every place to sleep, so that going to sleep never allocates.
    sleepers.reserve(places.size() + 1);
    return places.emplace_back(handler, scans, handler.deviceType, handler.deviceMask,
                               handler.handlerIndex);
}

bool TaskQueue::take(Place& place, TaskPointer& out) {
    Place* woken = nullptr;
    {
        std::unique_lock<std::mutex> guard(mutex);
        for (;;) {
            // Tested before choosing, so tasks still queued at `stop` are left for `takeAll` or
            // the destructor.
            if (stopped.load(std::memory_order_relaxed)) {
                return false;
            }
            const size_t position = choose(place);
            if (position < tasks.size()) {
                out = takeAt(place, position);
                if (sleepingScanners != 0) {
                    wakeScanners(woken);
                }
                break;
            }
            place.asleep = true;
            sleepers.push_back(&place);
            sleepingScanners += place.scansQueue ? 1 : 0;
            guard.unlock();
            // Woken by whoever lists this place out of `sleepers`: a push that chose a task for
            // it, a change it scans after, or `stop`.
            {
                // Away from the plug-in while asleep (see qv_plugin_thread.h); back once the
                // place's lock is released.
                const AwayFromPlugin asleep;
                std::unique_lock<std::mutex> wakeGuard(place.wakeMutex);
                // The queue's mutex is already released, so the wake may come before this wait
                // begins. The predicate then lets the thread straight through, and it also absorbs
                // spurious wake-ups.
                place.wakeSignal.wait(wakeGuard, [&] { return place.woken; });
                place.woken = false;
            }
            // Looked at before `stopped` is tested again: a task handed over just before `stop`
            // has already left the queue and would be lost if this returned false. An empty
            // `handed` means a scan, a rotation change or `stop`, which the next round of the loop
            // sorts out.
            if (place.handed != nullptr) {
                out = std::move(place.handed);
                return true;
            }
            guard.lock();
        }
    }
    signal(woken);
    return true;
}

void TaskQueue::stop() {
    Place* woken = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Set in the same hold of the mutex that empties `sleepers`: a handler either sees the
        // flag before it goes to sleep or is already listed and gets woken here.
        stopped.store(true, std::memory_order_release);
        while (!sleepers.empty()) {
            wakeLater(*sleepers.back(), woken);
        }
    }
    signal(woken);
}

std::vector<TaskQueue::TaskPointer> TaskQueue::takeAll() {
    std::vector<TaskPointer> all;
    std::lock_guard<std::mutex> guard(mutex);
    // Reserved before the first removal, so that `push_back` cannot throw while holding a task
    // that has already left the queue.
    all.reserve(tasks.size());
    while (!tasks.empty()) {
        all.push_back(removeAt(0));
    }
    return all;
}

size_t TaskQueue::size() {
    std::lock_guard<std::mutex> guard(mutex);
    return tasks.size();
}

size_t TaskQueue::sleepingHandlers() {
    std::lock_guard<std::mutex> guard(mutex);
    return sleepers.size();
}

size_t TaskQueue::choose(const Place& place) {
    DeviceHandlerBase& handler = place.handler;
    if (place.scansQueue) {
        return handler.scanQueue(tasks);
    }
    SchedulingMemory memory{handler.deviceType, handler.deviceMask, handler.currentModelPath,
                            handler.sameModelCount, handler.eagerBatchLimit};
    // With bits 1 and 2 in rotation and this unit's bit 4 out, the excluded mask is 3: a task with
    // mask 6 is skipped, one with mask 4 stays eligible.
    if (unitsOut != 0 && !place.health.takesAsInRotation(UnitHealth::Clock::now())) {
        memory.excludedMask = rotationMask(handler.deviceType);
    }
    const std::optional<uint64_t> stamp = index.select(memory);
    if (!stamp) {
        return tasks.size();
    }
    // Stamps get gaps when tasks leave from the middle, so a stamp is not a position: in {4, 7,
    // 9}, stamp 7 sits at position 1. The search finds an exact match because index and deques
    // change together under the mutex.
    const auto found = std::lower_bound(stamps.begin(), stamps.end(), *stamp);
    return static_cast<size_t>(found - stamps.begin());
}

TaskQueue::TaskPointer TaskQueue::takeAt(Place& place, size_t position) noexcept {
    if (unitsOut != 0) {
        place.health.tookFrame(UnitHealth::Clock::now());
    }
    return removeAt(position);
}

uint64_t TaskQueue::rotationMask(const std::string& deviceType) const {
    uint64_t mask = 0;
    for (const Place& place : places) {
        // Places that scan add no bit, as `reportOutcome` never updates their health. A task
        // shared only with such a place therefore stays open to a unit out of rotation.
        if (!place.scansQueue && place.health.inRotation() && place.deviceType == deviceType) {
            mask |= place.deviceMask;
        }
    }
    return mask;
}

bool TaskQueue::rotationAllows(const Place& place, const AsyncTask& task,
                               UnitHealth::Clock::time_point now) const {
    // Must agree with the exclusion in `choose`. If this allowed a task that `choose` then
    // excludes, `push` would settle on a sleeper that gets nothing and would not try another.
    return place.health.takesAsInRotation(now) ||
           (task.deviceMask & rotationMask(place.deviceType)) == 0;
}

void TaskQueue::reportOutcome(Place& place, Outcome outcome) noexcept {
    if (place.scansQueue) {
        return;
    }
    if (outcome == Outcome::succeeded) {
        // Counted even for a unit without trouble, because the failures of its peers are judged
        // against this number.
        place.successes.fetch_add(1, std::memory_order_relaxed);
        if (!place.troubled.load(std::memory_order_acquire)) {
            return;
        }
    }
    const DeviceHandlerBase& unit = place.handler;
    UnitHealth::Change change = UnitHealth::Change::none;
    UnitHealth::Clock::duration backOff{};
    Place* woken = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (outcome == Outcome::succeeded) {
            change = place.health.succeeded();
        } else {
            // A running total since the places joined, not a count for the current streak;
            // `UnitHealth::failed` compares it with the total at the streak's first failure.
            uint64_t peerSuccesses = 0;
            bool othersInRotation = false;
            for (const Place& other : places) {
                if (&other != &place && !other.scansQueue && other.deviceType == place.deviceType) {
                    peerSuccesses += other.successes.load(std::memory_order_relaxed);
                    othersInRotation = othersInRotation || other.health.inRotation();
                }
            }
            change = place.health.failed(UnitHealth::Clock::now(), peerSuccesses, othersInRotation);
        }
        place.troubled.store(place.health.troubled(), std::memory_order_release);
        if (change == UnitHealth::Change::leftRotation) {
            ++unitsOut;
            // Copied while the mutex is held, since the report below runs without it.
            backOff = place.health.backOff();
            // Tasks that only units out of rotation may take are theirs now, this one's among
            // them: the sleepers out of rotation choose again.
            for (size_t i = sleepers.size(); i-- > 0;) {
                Place& sleeper = *sleepers[i];
                if (!sleeper.scansQueue && !sleeper.health.inRotation() &&
                    sleeper.deviceType == place.deviceType) {
                    wakeLater(sleeper, woken);
                }
            }
        } else if (change == UnitHealth::Change::backInRotation) {
            --unitsOut;
            // Everything it may take is its own again.
            if (place.asleep) {
                wakeLater(place, woken);
            }
        }
    }
    signal(woken);
    if (change != UnitHealth::Change::none) {
        reportRotation(unit, change, backOff);
    }
}

void TaskQueue::reportRotation(const DeviceHandlerBase& unit, UnitHealth::Change change,
                               UnitHealth::Clock::duration backOff) noexcept {
    try {
        const std::string unitText =
            "Unit " + std::to_string(unit.handlerIndex) + " of device type " + unit.deviceType;
        if (change == UnitHealth::Change::leftRotation) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.0f",
                          std::chrono::duration<double>(backOff).count());
            QV_ERROR_ADD(ErrorType::Warning, QVErrorID::ErrDeviceAccess,
                         unitText + " leaves rotation for " + seconds +
                             " s: " + std::to_string(UnitHealth::kFailuresToLeave) +
                             " frames in a row failed on it while other units of its type "
                             "succeeded; then it takes one frame to probe its device");
        } else {
            QV_ERROR_ADD(ErrorType::Warning, QVErrorID::ErrDeviceAccess,
                         unitText + " is back in rotation: a frame succeeded on it");
        }
    } catch (...) {
        // The report is stored and logged; the exception that carries it goes no further.
    }
}

bool TaskQueue::inRotation(const std::string& deviceType, int32_t unit) const {
    std::lock_guard<std::mutex> guard(mutex);
    for (const Place& place : places) {
        if (place.deviceType == deviceType && place.unitIndex == unit) {
            return place.health.inRotation();
        }
    }
    return true;
}

TaskQueue::TaskPointer TaskQueue::removeAt(size_t position) noexcept {
    // The slot is left null by the move and then erased. The index must be told before `stamps`
    // shrinks, as it needs the stamp at the same position. `position` must be below
    // `tasks.size()`.
    TaskPointer task = std::move(tasks[position]);
    index.removed(task, stamps[position]);
    // A deque erases in place, shifting the shorter side.
    tasks.erase(tasks.begin() + static_cast<std::ptrdiff_t>(position));
    stamps.erase(stamps.begin() + static_cast<std::ptrdiff_t>(position));
    return task;
}

void TaskQueue::wakeLater(Place& place, Place*& woken) noexcept {
    // `place` must be listed in `sleepers`: the result of the search is erased unchecked.
    sleepers.erase(std::find(sleepers.begin(), sleepers.end(), &place));
    sleepingScanners -= place.scansQueue ? 1 : 0;
    place.asleep = false;
    place.nextWoken = woken;
    woken = &place;
}

void TaskQueue::wakeScanners(Place*& woken) noexcept {
    // Runs from back to front because `wakeLater` erases the entry at `i`; what shifts down has
    // already been visited, so no scanner is skipped.
    for (size_t i = sleepers.size(); i-- > 0;) {
        if (sleepers[i]->scansQueue) {
            wakeLater(*sleepers[i], woken);
        }
    }
}

void TaskQueue::signal(Place* woken) noexcept {
    while (woken != nullptr) {
        // Read before the wake: once woken, the place's thread may sleep and be listed again.
        Place* const next = std::exchange(woken->nextWoken, nullptr);
        wakeUpCount.fetch_add(1, std::memory_order_relaxed);
        {
            // Setting the flag under `wakeMutex` keeps the notification from falling between the
            // sleeper's check of `woken` and its wait.
            std::lock_guard<std::mutex> guard(woken->wakeMutex);
            woken->woken = true;
        }
        // Places belong to the queue, so the notification cannot reach a destroyed one.
        woken->wakeSignal.notify_one();
        woken = next;
    }
}

}  // namespace QV
