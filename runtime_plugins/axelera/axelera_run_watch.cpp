/*
 * Times the device runs of every unit and reports one that lasts too long. `unit` hands each
 * handler a record that its pipeline thread stamps at the start and end of a run, and all records
 * raise one shared longest length, from which the bound is worked out. The watch thread compares
 * the runs in progress with that bound under the mutex, and reports the late ones after letting
 * the mutex go.
 */
#include "axelera_run_watch.h"
#include "axelera_error_text.h"
#include "axelera_card_layout.h"

#include "qv_error_handling.h"
#include "qv_plugin_thread.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

namespace {

int64_t steadyNanoseconds() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string secondsText(int64_t nanoseconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(nanoseconds) * 1e-9);
    return text;
}

}  // namespace

AxeleraRunWatch::UnitRuns::UnitRuns(std::shared_ptr<std::atomic<int64_t>> longest,
                                    std::string unitText)
    : longestRun(std::move(longest)), description(std::move(unitText)) {}

void AxeleraRunWatch::UnitRuns::started() noexcept {
    // Never 0, which means "no run".
    startedAt.store(std::max<int64_t>(steadyNanoseconds(), 1), std::memory_order_release);
}

void AxeleraRunWatch::UnitRuns::ended() noexcept {
    // The exchange reads the start and clears it in one step, so the watch sees either the run or
    // none. Needs a `started` before it: with a start of 0 the whole clock reading would count as
    // the length.
    const int64_t lasted = steadyNanoseconds() - startedAt.exchange(0, std::memory_order_acq_rel);
    int64_t longest = longestRun->load(std::memory_order_relaxed);
    // A failed exchange reloads `longest`, so the loop ends once another unit has stored a longer
    // run; the shared value never falls.
    while (lasted > longest &&
           !longestRun->compare_exchange_weak(longest, lasted, std::memory_order_relaxed)) {
    }
}

AxeleraRunWatch::AxeleraRunWatch() : longestRun(std::make_shared<std::atomic<int64_t>>(0)) {}

AxeleraRunWatch::~AxeleraRunWatch() {
    {
        // Set under the mutex: otherwise the stop could fall between the thread's check and its
        // sleep, and the join would wait out the rest of that second.
        std::lock_guard<std::mutex> guard(mutex);
        stopping = true;
    }
    stopRequested.notify_one();
    if (watcher.joinable()) {
        watcher.join();
    }
}

std::shared_ptr<AxeleraRunWatch::UnitRuns> AxeleraRunWatch::unit(size_t unitIndex,
                                                                 const std::string& cardName) {
    const std::string text =
        "unit " + std::to_string(unitIndex) + " (card " +
        std::to_string(axeleraCardOfUnit(unitIndex)) + " \"" + cardName + "\", core " +
        std::to_string(axeleraCoreOfUnit(static_cast<int32_t>(unitIndex))) + ")";
    // Not `make_shared`: the constructor is private and open only to this class as a friend.
    std::shared_ptr<UnitRuns> runs(new UnitRuns(longestRun, text));
    std::lock_guard<std::mutex> guard(mutex);
    units.push_back(runs);
    if (!watcher.joinable()) {
        watcher = std::thread(&AxeleraRunWatch::watch, this);
    }
    return runs;
}

int64_t AxeleraRunWatch::boundNanoseconds() const noexcept {
    const int64_t minimum = std::chrono::nanoseconds(kMinimumBound).count();
    // A longest run of 0.3 s gives 3 s, so the minimum of 4 s holds; 0.5 s gives 5 s. Before the
    // first run ends the longest is 0, and the minimum holds too.
    return std::max(minimum, kLongestRunFactor * longestRun->load(std::memory_order_relaxed));
}

void AxeleraRunWatch::watch() {
    const QV::PluginThread thread("QVRunWatch");
    struct Overdue {
        std::shared_ptr<UnitRuns> runs;
        int64_t lasted;
    };
    std::vector<Overdue> overdue;
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        // A look a second: the bound is at least several seconds, so a report comes within a
        // second of it.
        {
            QV::AwayFromPlugin waiting;
            stopRequested.wait_for(lock, std::chrono::seconds(1), [this] { return stopping; });
            waiting.comeBack(lock);
        }
        if (stopping) {
            break;
        }
        // Read before the starts: a run that begins during the loop gives a negative length, which
        // is never over the bound.
        const int64_t now = steadyNanoseconds();
        const int64_t bound = boundNanoseconds();
        for (const std::shared_ptr<UnitRuns>& runs : units) {
            const int64_t started = runs->startedAt.load(std::memory_order_acquire);
            // Compared by start time, so a hung run is reported once, while the unit's next run
            // has a new start and can be reported again.
            if (started != 0 && started != runs->reportedStart && now - started > bound) {
                runs->reportedStart = started;
                // Holds its own pointer, since `unit` may grow `units` while the mutex is released
                // for the reports.
                overdue.push_back(Overdue{runs, now - started});
            }
        }
        if (overdue.empty()) {
            continue;
        }
        // Reported without the lock: the error path takes locks of its own.
        lock.unlock();
        for (const Overdue& late : overdue) {
            report(*late.runs, late.lasted, bound);
        }
        overdue.clear();
        lock.lock();
    }
}

void AxeleraRunWatch::report(const UnitRuns& runs, int64_t lasted, int64_t bound) const {
    // An exception that left the watch thread's function would end the whole process.
    try {
        QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrTimeout,
                     kAxeleraErrorPrefix + "The device run on " + runs.description +
                         " has not returned after " + secondsText(lasted) +
                         ", longer than its bound of " + secondsText(bound) + " (" +
                         std::to_string(kLongestRunFactor) +
                         " times the longest run seen, at least " +
                         secondsText(std::chrono::nanoseconds(kMinimumBound).count()) +
                         "): the card may hang. Its frame is still waited for.");
    } catch (const std::exception&) {
        // The report is made; what it raises is for callers that fail, not for this watch.
    }
}
