// Who wakes whom: the wake-ups the runtime queue issues to sleeping handlers and those the
// FairLock issues at a hand-over, read from the counters both keep. Threads are ordered by what
// the queue and the lock report (sleeping handlers, registered sleepers), never by time.

#include "framework_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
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
