// Who wakes whom: the wake-ups the runtime queue issues to sleeping handlers and those the
// FairLock issues at a hand-over, read from the counters both keep. Threads are ordered by what
// the queue and the lock report (sleeping handlers, registered sleepers), never by time.

#include "framework_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using QVTest::collect;
using QVTest::eventually;
using QVTest::makeTask;
using QVTest::TaskFields;
using QVTest::TestHandler;
using TaskPointer = std::shared_ptr<QV::AsyncTask>;
using TaskQueue = QV::AsyncRuntimeBase::TaskQueue;

constexpr uint64_t allOnes = std::numeric_limits<uint64_t>::max();

/// A handler whose `taskScore` is its own: it may take only frames it was told to.
class OwnScoreHandler : public TestHandler {
  public:
    using TestHandler::TestHandler;
    int32_t taskScore(const TaskPointer& task, const TaskPointer&, int32_t) override {
        return task->info.frame == wanted.load(std::memory_order_relaxed) ? -1 : 0;
    }
    std::atomic<int32_t> wanted{-1};
};

/// `count` handlers looping on one queue, each recording which frames it was handed.
class HandlerPool {
  public:
    HandlerPool(TaskQueue& taskQueue, int count, const std::vector<std::string>& models = {},
                bool ownScore = false)
        : queue(taskQueue), taken(static_cast<size_t>(count)) {
        for (int i = 0; i < count; ++i) {
            auto record = [this, i](TestHandler&, TaskPointer task) {
                std::lock_guard<std::mutex> guard(mutex);
                taken[static_cast<size_t>(i)].push_back(task->info.frame);
                ++takenCount;
            };
            const auto index = static_cast<uint64_t>(i);
            handlers.push_back(ownScore ? std::make_unique<OwnScoreHandler>("METIS", index, record)
                                        : std::make_unique<TestHandler>("METIS", index, record));
            if (!models.empty()) {
                handlers.back()->setSchedulingMemory(models[static_cast<size_t>(i) % models.size()],
                                                     0, 8);
            }
        }
        for (auto& handler : handlers) {
            loops.push_back(std::async(std::launch::async,
                                       [this, &handler] { handler->inferenceLoop(queue); }));
        }
    }
    ~HandlerPool() {
        queue.stop();
        for (auto& loop : loops) {
            collect(loop);
        }
    }

    /// Whether every handler sleeps in the queue.
    bool allAsleep() { return queue.sleepingChoosers() == handlers.size(); }
    size_t takenSoFar() {
        std::lock_guard<std::mutex> guard(mutex);
        return takenCount;
    }
    std::vector<int32_t> takenBy(size_t handler) {
        std::lock_guard<std::mutex> guard(mutex);
        return taken[handler];
    }
    OwnScoreHandler& ownScore(size_t handler) {
        return static_cast<OwnScoreHandler&>(*handlers[handler]);
    }

  private:
    TaskQueue& queue;
    std::vector<std::unique_ptr<TestHandler>> handlers;
    std::vector<std::future<void>> loops;
    std::mutex mutex;
    /// Guarded by `mutex`.
    std::vector<std::vector<int32_t>> taken;
    /// Guarded by `mutex`.
    size_t takenCount = 0;
};

TaskFields task(const char* model, int32_t frame, uint64_t mask = allOnes,
                const char* type = "METIS") {
    return TaskFields{model, frame, 0, type, mask, 8};
}

/// `count` handlers looping on one queue whose `forwardAsync` keeps each frame of `held` until
/// the test lets it go, so that the test knows which handler is between takes; the frame
/// `failing` then throws, which ends its handler's loop. For the frames of `busy` the handler
/// first declines tasks between takes (`declineTasksBetweenTakes`).
class GatedHandlers {
  public:
    GatedHandlers(TaskQueue& taskQueue, int count, std::set<int32_t> heldFrames,
                  int32_t failingFrame = -1, std::set<int32_t> busyFrames = {})
        : queue(taskQueue),
          held(std::move(heldFrames)),
          failing(failingFrame),
          busy(std::move(busyFrames)),
          taken(static_cast<size_t>(count)) {
        for (int i = 0; i < count; ++i) {
            auto gate = [this, i](TestHandler& handler, TaskPointer task) {
                const int32_t frame = task->info.frame;
                if (busy.count(frame) != 0) {
                    handler.declineTasksBetweenTakes();
                }
                std::unique_lock<std::mutex> guard(mutex);
                taken[static_cast<size_t>(i)].push_back(frame);
                if (held.count(frame) != 0) {
                    holders[frame] = i;
                    released.wait(guard, [&] { return held.count(frame) == 0; });
                }
                if (frame == failing) {
                    throw std::runtime_error("handler failed");
                }
            };
            handlers.push_back(
                std::make_unique<TestHandler>("METIS", static_cast<uint64_t>(i), gate));
        }
        for (auto& handler : handlers) {
            loops.push_back(std::async(std::launch::async,
                                       [this, &handler] { handler->inferenceLoop(queue); }));
        }
    }
    ~GatedHandlers() { finish(); }

    /// The handler that holds `frame` inside `forwardAsync` (or held it), or -1.
    int holder(int32_t frame) {
        std::lock_guard<std::mutex> guard(mutex);
        const auto found = holders.find(frame);
        return found == holders.end() ? -1 : found->second;
    }
    void release(int32_t frame) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            held.erase(frame);
        }
        released.notify_all();
    }
    std::vector<int32_t> takenBy(size_t handler) {
        std::lock_guard<std::mutex> guard(mutex);
        return taken[handler];
    }
    size_t takenSoFar() {
        std::lock_guard<std::mutex> guard(mutex);
        size_t count = 0;
        for (const auto& frames : taken) {
            count += frames.size();
        }
        return count;
    }
    /// Lets every frame go, stops the queue and collects the loops; returns how many ended with
    /// the failing frame's exception.
    int finish() {
        {
            std::lock_guard<std::mutex> guard(mutex);
            held.clear();
        }
        released.notify_all();
        queue.stop();
        int failed = 0;
        for (auto& loop : loops) {
            if (loop.valid()) {
                try {
                    collect(loop);
                } catch (const std::runtime_error&) {
                    ++failed;
                }
            }
        }
        return failed;
    }

  private:
    TaskQueue& queue;
    std::vector<std::unique_ptr<TestHandler>> handlers;
    std::vector<std::future<void>> loops;
    std::mutex mutex;
    std::condition_variable released;
    /// Guarded by `mutex`.
    std::set<int32_t> held;
    const int32_t failing;
    const std::set<int32_t> busy;
    /// Guarded by `mutex`.
    std::map<int32_t, int> holders;
    /// Guarded by `mutex`.
    std::vector<std::vector<int32_t>> taken;
};

using Counts = std::pair<size_t, size_t>;

TEST(QueueWakeUps, AnAppendWakesOneOfSixtyFourIdleHandlers) {
    TaskQueue queue(0, true);
    HandlerPool pool(queue, 64);
    ASSERT_TRUE(eventually([&] { return pool.allAsleep(); }));
    const uint64_t before = queue.chooserWakeUps();
    ASSERT_TRUE(queue.emplace_back(0.0, nullptr, makeTask(task("M", 1))));
    // Counted before the append returns.
    EXPECT_EQ(queue.chooserWakeUps() - before, 1u);
    ASSERT_TRUE(eventually([&] { return pool.takenSoFar() == 1 && pool.allAsleep(); }));
    EXPECT_EQ(queue.chooserWakeUps() - before, 1u) << "taking the task woke nobody else";
}

// Tasks that no sleeping handler may take wake nobody.
TEST(QueueWakeUps, AnAppendNobodyMayTakeWakesNoHandler) {
    TaskQueue queue(0, true);
    HandlerPool pool(queue, 4);
    ASSERT_TRUE(eventually([&] { return pool.allAsleep(); }));
    const uint64_t before = queue.chooserWakeUps();
    for (const TaskFields& fields :
         {task("M", 1, 0), task("M", 2, uint64_t{1} << 4), task("M", 3, allOnes, "metis"),
          task("M", 4, allOnes, "CPU")}) {
        ASSERT_TRUE(queue.emplace_back(0.0, nullptr, makeTask(fields)));
    }
    EXPECT_EQ(queue.chooserWakeUps() - before, 0u);
    EXPECT_TRUE(pool.allAsleep());
}

TEST(QueueWakeUps, ARemovalWakesNoHandler) {
    TaskQueue queue(0, true);
    ASSERT_TRUE(queue.emplace_back(0.0, nullptr, makeTask(task("M", 1, allOnes, "CPU"))));
    HandlerPool pool(queue, 64);
    ASSERT_TRUE(eventually([&] { return pool.allAsleep(); }));
    const uint64_t before = queue.chooserWakeUps();
    TaskPointer removed;
    ASSERT_TRUE(queue.pop_front(removed, 0.0));
    EXPECT_EQ(queue.chooserWakeUps() - before, 0u);
    EXPECT_TRUE(pool.allAsleep());
}

TEST(QueueWakeUps, AnAppendGoesToAHandlerOfItsModel) {
    const std::vector<std::string> models = {"A", "B", "C", "D"};
    TaskQueue queue(0, true);
    HandlerPool pool(queue, 8, models);
    ASSERT_TRUE(eventually([&] { return pool.allAsleep(); }));
    ASSERT_TRUE(queue.emplace_back(0.0, nullptr, makeTask(task("C", 7))));
    ASSERT_TRUE(eventually([&] { return pool.takenSoFar() == 1; }));
    // Handlers 2 and 6 hold model C; the first that fell asleep of them gets it.
    EXPECT_EQ(pool.takenBy(2).size() + pool.takenBy(6).size(), 1u);
}

// A handler with a scoring of its own cannot be judged from outside: every change wakes it.
TEST(QueueWakeUps, HandlersWithTheirOwnScoreWakeAtEveryChange) {
    TaskQueue queue(0, true);
    HandlerPool pool(queue, 4, {}, true);
    ASSERT_TRUE(eventually([&] { return pool.allAsleep(); }));
    uint64_t before = queue.chooserWakeUps();
    ASSERT_TRUE(queue.emplace_back(0.0, nullptr, makeTask(task("M", 5))));
    EXPECT_EQ(queue.chooserWakeUps() - before, 4u);
    ASSERT_TRUE(eventually([&] { return pool.allAsleep(); }));
    EXPECT_EQ(pool.takenSoFar(), 0u);

    before = queue.chooserWakeUps();
    TaskPointer removed;
    ASSERT_TRUE(queue.pop_front(removed, 0.0));
    EXPECT_EQ(queue.chooserWakeUps() - before, 4u);
    ASSERT_TRUE(eventually([&] { return pool.allAsleep(); }));

    // A rescan after a wake-up finds what the handler's own score now wants.
    pool.ownScore(3).wanted.store(9, std::memory_order_relaxed);
    ASSERT_TRUE(queue.emplace_back(0.0, nullptr, makeTask(task("M", 9))));
    ASSERT_TRUE(eventually([&] { return pool.takenSoFar() == 1; }));
    EXPECT_EQ(pool.takenBy(3), std::vector<int32_t>{9});
}

// A handler between takes (here: inside `forwardAsync`) chooses again right after: an append
// it will take is left to it and wakes nobody.
TEST(QueueWakeUps, AnAppendAHandlerBetweenTakesWillTakeWakesNobody) {
    TaskQueue queue(0, true);
    GatedHandlers pool(queue, 4, {1});
    ASSERT_TRUE(eventually([&] { return queue.sleepingChoosers() == 4; }));
    ASSERT_TRUE(queue.emplace_back(0.0, nullptr, makeTask(task("M", 1))));
    int holder = -1;
    ASSERT_TRUE(eventually([&] { return (holder = pool.holder(1)) >= 0; }));
    EXPECT_EQ(queue.choosersBetweenTakes(), Counts(1, 0));
    const uint64_t wakeUps = queue.chooserWakeUps();
    const uint64_t left = queue.elementsLeftToReturners();
    ASSERT_TRUE(queue.emplace_back(0.0, nullptr, makeTask(task("M", 2))));
    EXPECT_EQ(queue.chooserWakeUps() - wakeUps, 0u);
    EXPECT_EQ(queue.elementsLeftToReturners() - left, 1u);
    EXPECT_EQ(queue.choosersBetweenTakes(), Counts(1, 1));
    pool.release(1);
    ASSERT_TRUE(
        eventually([&] { return pool.takenSoFar() == 2 && queue.sleepingChoosers() == 4; }));
    EXPECT_EQ(pool.takenBy(static_cast<size_t>(holder)), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(queue.chooserWakeUps() - wakeUps, 0u);
    EXPECT_EQ(queue.choosersBetweenTakes(), Counts(0, 0));
}

// A handler that declines tasks between takes is left nothing, although the task is of its model:
// the append wakes the sleeper at once, while the first frame is still held.
TEST(QueueWakeUps, AnAppendGoesToASleeperWhenTheHandlerBetweenTakesDeclinesIt) {
    TaskQueue queue(0, true);
    GatedHandlers pool(queue, 2, {1}, -1, {1});
    ASSERT_TRUE(eventually([&] { return queue.sleepingChoosers() == 2; }));
    ASSERT_TRUE(queue.emplace_back(0.0, nullptr, makeTask(task("M", 1))));
    int holder = -1;
    ASSERT_TRUE(eventually([&] { return (holder = pool.holder(1)) >= 0; }));
    const uint64_t left = queue.elementsLeftToReturners();
    ASSERT_TRUE(queue.emplace_back(0.0, nullptr, makeTask(task("M", 2))));
    ASSERT_TRUE(eventually([&] { return pool.takenSoFar() == 2; }));
    EXPECT_EQ(queue.elementsLeftToReturners() - left, 0u);
    EXPECT_EQ(pool.takenBy(static_cast<size_t>(1 - holder)), (std::vector<int32_t>{2}));
    EXPECT_EQ(pool.holder(1), holder) << "frame 1 is still held";
    pool.release(1);
}

// A handler between takes is left one task at most: the next append wakes a sleeper, whose
// choice is the older task. The newer one is then left to a handler between takes, without a
// second wake-up.
TEST(QueueWakeUps, AHandlerBetweenTakesIsLeftOneTaskAtMost) {
    TaskQueue queue(0, true);
    GatedHandlers pool(queue, 3, {1, 2, 3});
    ASSERT_TRUE(eventually([&] { return queue.sleepingChoosers() == 3; }));
    ASSERT_TRUE(queue.emplace_back(0.0, nullptr, makeTask(task("M", 1))));
    ASSERT_TRUE(eventually([&] { return pool.holder(1) >= 0; }));
    const uint64_t wakeUps = queue.chooserWakeUps();
    ASSERT_TRUE(queue.emplace_back(0.0, nullptr, makeTask(task("M", 2))));
    EXPECT_EQ(queue.chooserWakeUps() - wakeUps, 0u);
    ASSERT_TRUE(queue.emplace_back(0.0, nullptr, makeTask(task("M", 3))));
    EXPECT_EQ(queue.chooserWakeUps() - wakeUps, 1u);
    EXPECT_EQ(queue.chainWakeUps(), 0u);
    ASSERT_TRUE(eventually([&] { return pool.holder(2) >= 0; }));
    EXPECT_NE(pool.holder(2), pool.holder(1));
    EXPECT_EQ(queue.choosersBetweenTakes(), Counts(2, 1));
    pool.release(1);
    pool.release(2);
    ASSERT_TRUE(eventually([&] { return pool.holder(3) >= 0; }));
    pool.release(3);
    ASSERT_TRUE(
        eventually([&] { return pool.takenSoFar() == 3 && queue.sleepingChoosers() == 3; }));
    EXPECT_EQ(queue.chooserWakeUps() - wakeUps, 1u);
}

// The handler a task was left to takes another first (a smaller frame of the job only it may
// take): the task is left to it again, still without waking the sleeper.
TEST(QueueWakeUps, ATaskLeftBehindByAHandlerThatTookAnotherIsLeftAgain) {
    TaskQueue queue(0, true);
    GatedHandlers pool(queue, 2, {1, 3});
    ASSERT_TRUE(eventually([&] { return queue.sleepingChoosers() == 2; }));
    ASSERT_TRUE(queue.emplace_back(0.0, nullptr, makeTask(task("M", 1, 1))));
    ASSERT_TRUE(eventually([&] { return pool.holder(1) == 0; }));
    const uint64_t wakeUps = queue.chooserWakeUps();
    const uint64_t left = queue.elementsLeftToReturners();
    ASSERT_TRUE(queue.emplace_back(0.0, nullptr, makeTask(task("M", 5))));
    ASSERT_TRUE(queue.emplace_back(0.0, nullptr, makeTask(task("M", 3, 1))));
    EXPECT_EQ(queue.elementsLeftToReturners() - left, 1u);
    pool.release(1);
    ASSERT_TRUE(eventually([&] { return pool.holder(3) == 0; }));
    EXPECT_EQ(queue.choosersBetweenTakes(), Counts(1, 1)) << "frame 5 is left to it again";
    EXPECT_EQ(queue.elementsLeftToReturners() - left, 2u);
    pool.release(3);
    ASSERT_TRUE(
        eventually([&] { return pool.takenSoFar() == 3 && queue.sleepingChoosers() == 2; }));
    EXPECT_EQ(pool.takenBy(0), (std::vector<int32_t>{1, 3, 5}));
    EXPECT_EQ(queue.chooserWakeUps() - wakeUps, 0u);
}

// A handler whose loop ends (here by an exception from `forwardAsync`) leaves the queue: the task
// left to it goes to a sleeper that may take it (a chain wake-up). Were it lost, nobody would
// take it.
TEST(QueueWakeUps, ATaskLeftToAHandlerThatLeavesGoesToASleeper) {
    TaskQueue queue(0, true);
    GatedHandlers pool(queue, 2, {1}, 1);
    ASSERT_TRUE(eventually([&] { return queue.sleepingChoosers() == 2; }));
    ASSERT_TRUE(queue.emplace_back(0.0, nullptr, makeTask(task("M", 1))));
    int holder = -1;
    ASSERT_TRUE(eventually([&] { return (holder = pool.holder(1)) >= 0; }));
    const uint64_t wakeUps = queue.chooserWakeUps();
    const uint64_t chained = queue.chainWakeUps();
    ASSERT_TRUE(queue.emplace_back(0.0, nullptr, makeTask(task("M", 2))));
    ASSERT_EQ(queue.choosersBetweenTakes(), Counts(1, 1));
    pool.release(1);
    ASSERT_TRUE(eventually([&] { return pool.takenSoFar() == 2; }));
    EXPECT_EQ(pool.takenBy(static_cast<size_t>(1 - holder)), std::vector<int32_t>{2});
    EXPECT_EQ(queue.chooserWakeUps() - wakeUps, 1u);
    EXPECT_EQ(queue.chainWakeUps() - chained, 1u);
    EXPECT_EQ(queue.choosersBetweenTakes().second, 0u);
    EXPECT_EQ(pool.finish(), 1) << "the failed loop ended with its exception";
}

// Handlers woken at every change sleeping ahead of the one an append is for: that one still
// gets it, and every other sleeper stays where it can be woken.
TEST(QueueWakeUps, AnAppendReachesItsHandlerPastHandlersWokenAtEveryChange) {
    TaskQueue queue(0, true);
    HandlerPool scanning(queue, 1, {}, true);
    ASSERT_TRUE(eventually([&] { return queue.sleepingChoosers() == 1; }));
    HandlerPool pool(queue, 3);
    ASSERT_TRUE(eventually([&] { return queue.sleepingChoosers() == 4; }));
    for (int32_t handler = 0; handler < 3; ++handler) {
        // Only handler `handler` may take it.
        ASSERT_TRUE(
            queue.emplace_back(0.0, nullptr, makeTask(task("M", handler, uint64_t{1} << handler))));
        ASSERT_TRUE(eventually([&] {
            return pool.takenBy(static_cast<size_t>(handler)).size() == 1 &&
                   queue.sleepingChoosers() == 4;
        }));
    }
    EXPECT_EQ(pool.takenSoFar(), 3u);
    EXPECT_EQ(scanning.takenSoFar(), 0u);
}

TEST(QueueWakeUps, StopWakesEverySleepingHandler) {
    TaskQueue queue(0, true);
    auto pool = std::make_unique<HandlerPool>(queue, 16);
    ASSERT_TRUE(eventually([&] { return pool->allAsleep(); }));
    const uint64_t before = queue.chooserWakeUps();
    pool.reset();  // stops the queue and collects every loop
    EXPECT_EQ(queue.chooserWakeUps() - before, 16u);
}

TEST(FairLockWakeUps, OneHandOverWakesOnlyTheNextHolders) {
    QV::FairLock lock;
    constexpr int count = 12;
    lock.lock();
    std::atomic<bool> release{false};
    std::atomic<int> owners{0};
    std::vector<std::future<void>> threads;
    for (int i = 0; i < count; ++i) {
        threads.push_back(std::async(std::launch::async, [&] {
            lock.lock();
            owners.fetch_add(1, std::memory_order_acq_rel);
            while (!release.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
            lock.unlock();
        }));
    }
    // Every thread has gone to sleep (the next holder too, once its short awake wait ends).
    ASSERT_TRUE(eventually([&] { return lock.sleepers() == count; }));
    ASSERT_EQ(lock.wakeUpsIssued(), 0u);
    lock.unlock();
    ASSERT_TRUE(eventually([&] { return owners.load(std::memory_order_acquire) == 1; }));
    // The served thread and the one that now joins the holders kept awake, no more; the others
    // sleep on.
    EXPECT_LE(lock.wakeUpsIssued(), 2u);
    EXPECT_GE(lock.sleepers(), static_cast<uint64_t>(count - 2));
    release.store(true, std::memory_order_release);
    for (auto& thread : threads) {
        collect(thread);
    }
    // Every sleep ended by exactly one wake-up.
    EXPECT_EQ(lock.wakeUpsIssued(), lock.sleepsBegun());
    EXPECT_EQ(lock.sleepers(), 0u);
}

TEST(FairLockWakeUps, AnUncontendedHandOverWakesNobody) {
    QV::FairLock lock;
    for (int i = 0; i < 1000; ++i) {
        lock.lock();
        lock.unlock();
    }
    EXPECT_EQ(lock.wakeUpsIssued(), 0u);
    EXPECT_EQ(lock.sleepsBegun(), 0u);
}

}  // namespace
