// Who wakes whom in the runtime queue: a push wakes one sleeping handler that may take its task
// (one of the task's model first, else the one asleep longest) and hands it the task; a push
// nobody may take wakes nobody; handlers with a scoring of their own wake at every change; stop
// wakes all; no task waits while a handler that may take it sleeps. Threads are ordered by what
// the queue reports (handlers asleep, tasks taken), never by time.

#include "framework_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using QV::TaskQueue;
using QVTest::collect;
using QVTest::eventually;
using QVTest::makeTask;
using QVTest::TaskFields;
using QVTest::TestHandler;
using TaskPointer = std::shared_ptr<QV::AsyncTask>;

constexpr uint64_t allOnes = std::numeric_limits<uint64_t>::max();

/// A handler whose `taskScore` is its own: it may take only the frame it was told to.
class OwnScoreHandler : public TestHandler {
  public:
    using TestHandler::TestHandler;
    int32_t taskScore(const TaskPointer& task, const TaskPointer&, int32_t) override {
        return task->info.frame == wanted.load(std::memory_order_relaxed) ? -1 : 0;
    }
    std::atomic<int32_t> wanted{-1};
};

/// `count` handlers looping on one queue, each recording which frames it was handed. They are
/// started one at a time, each once the one before sleeps, so handler 0 has slept longest.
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
        const size_t asleepBefore = queue.sleepingHandlers();
        for (size_t i = 0; i < handlers.size(); ++i) {
            TestHandler& handler = *handlers[i];
            loops.push_back(
                std::async(std::launch::async, [this, &handler] { handler.inferenceLoop(queue); }));
            EXPECT_TRUE(
                eventually([&] { return queue.sleepingHandlers() == asleepBefore + i + 1; }));
        }
    }
    ~HandlerPool() { stop(); }

    /// Stops the queue and collects every loop.
    void stop() {
        queue.stop();
        for (auto& loop : loops) {
            collect(loop);
        }
        loops.clear();
    }

    /// Whether every handler of the queue sleeps in it.
    bool allAsleep(size_t others = 0) {
        return queue.sleepingHandlers() == handlers.size() + others;
    }
    size_t takenSoFar() {
        std::lock_guard<std::mutex> guard(mutex);
        return takenCount;
    }
    std::vector<int32_t> takenBy(size_t handler) {
        std::lock_guard<std::mutex> guard(mutex);
        return taken[handler];
    }
    /// The handler that took `frame`, or -1.
    int takerOf(int32_t frame) {
        std::lock_guard<std::mutex> guard(mutex);
        for (size_t handler = 0; handler < taken.size(); ++handler) {
            for (int32_t seen : taken[handler]) {
                if (seen == frame) {
                    return static_cast<int>(handler);
                }
            }
        }
        return -1;
    }
    TestHandler& handler(size_t index) { return *handlers[index]; }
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

TEST(QueueWakeUps, APushWakesOneOfSixtyFourIdleHandlers) {
    TaskQueue queue;
    HandlerPool pool(queue, 64);
    const uint64_t before = queue.wakeUps();
    ASSERT_TRUE(queue.push(makeTask(task("M", 1))));
    // Counted before the push returns.
    EXPECT_EQ(queue.wakeUps() - before, 1u);
    ASSERT_TRUE(eventually([&] { return pool.takenSoFar() == 1 && pool.allAsleep(); }));
    EXPECT_EQ(queue.wakeUps() - before, 1u) << "taking the task woke nobody else";
    EXPECT_EQ(pool.takerOf(1), 0) << "the handler asleep longest";
}

TEST(QueueWakeUps, APushNobodyMayTakeWakesNoHandler) {
    TaskQueue queue;
    HandlerPool pool(queue, 4);
    const uint64_t before = queue.wakeUps();
    for (const TaskFields& fields :
         {task("M", 1, 0), task("M", 2, uint64_t{1} << 4), task("M", 3, allOnes, "metis"),
          task("M", 4, allOnes, "CPU")}) {
        ASSERT_TRUE(queue.push(makeTask(fields)));
    }
    EXPECT_EQ(queue.wakeUps() - before, 0u);
    EXPECT_TRUE(pool.allAsleep());
    EXPECT_EQ(queue.size(), 4u);
}

// A handler's take removes a task: the sleepers, which may not take it, stay asleep.
TEST(QueueWakeUps, ATakeWakesNoOtherHandler) {
    TaskQueue queue;
    HandlerPool sleepers(queue, 8);
    // Only unit 9 may take these; it starts with both queued, so it takes without sleeping.
    ASSERT_TRUE(queue.push(makeTask(task("M", 1, uint64_t{1} << 9))));
    ASSERT_TRUE(queue.push(makeTask(task("M", 2, uint64_t{1} << 9))));
    const uint64_t before = queue.wakeUps();
    std::vector<int32_t> frames;
    TestHandler unit9("METIS", 9, [&](TestHandler&, TaskPointer taken) {
        frames.push_back(taken->info.frame);
        if (frames.size() == 2) {
            queue.stop();
        }
    });
    QVTest::runBounded([&] { unit9.inferenceLoop(queue); });
    EXPECT_EQ(frames, (std::vector<int32_t>{1, 2}));
    // The stop woke the eight sleepers, and nothing before it did.
    EXPECT_EQ(queue.wakeUps() - before, 8u);
    EXPECT_EQ(sleepers.takenSoFar(), 0u);
}

// A handler with a scoring of its own cannot be chosen for from outside: every change wakes it,
// and it scans again on its own thread.
TEST(QueueWakeUps, HandlersWithTheirOwnScoreWakeAtEveryChange) {
    TaskQueue queue;
    HandlerPool pool(queue, 4, {}, true);
    uint64_t before = queue.wakeUps();
    ASSERT_TRUE(queue.push(makeTask(task("M", 5))));
    EXPECT_EQ(queue.wakeUps() - before, 4u);
    ASSERT_TRUE(eventually([&] { return pool.allAsleep(); }));
    EXPECT_EQ(pool.takenSoFar(), 0u);

    // A rescan after a wake-up finds what the handler's own score now wants.
    pool.ownScore(3).wanted.store(9, std::memory_order_relaxed);
    before = queue.wakeUps();
    ASSERT_TRUE(queue.push(makeTask(task("M", 9))));
    ASSERT_TRUE(eventually([&] { return pool.takenSoFar() == 1 && pool.allAsleep(); }));
    EXPECT_EQ(pool.takenBy(3), std::vector<int32_t>{9});
    // The push woke all four (the take of frame 9 wakes those already asleep again).
    EXPECT_GE(queue.wakeUps() - before, 4u);
}

// Handlers woken at every change sleeping ahead of the one a push is for: that one still gets
// its task, and every sleeper stays where it can be woken.
TEST(QueueWakeUps, APushReachesItsHandlerPastHandlersWokenAtEveryChange) {
    TaskQueue queue;
    HandlerPool scanning(queue, 1, {}, true);
    HandlerPool pool(queue, 3);
    for (int32_t handler = 0; handler < 3; ++handler) {
        // Only handler `handler` may take it.
        ASSERT_TRUE(queue.push(makeTask(task("M", handler, uint64_t{1} << handler))));
        ASSERT_TRUE(eventually([&] {
            return pool.takenBy(static_cast<size_t>(handler)).size() == 1 && pool.allAsleep(1);
        }));
    }
    EXPECT_EQ(pool.takenSoFar(), 3u);
    EXPECT_EQ(scanning.takenSoFar(), 0u);
}

TEST(QueueWakeUps, StopWakesEverySleepingHandler) {
    TaskQueue queue;
    HandlerPool pool(queue, 16);
    const uint64_t before = queue.wakeUps();
    pool.stop();
    EXPECT_EQ(queue.wakeUps() - before, 16u);
    EXPECT_EQ(queue.sleepingHandlers(), 0u);
    EXPECT_FALSE(queue.push(makeTask(task("M", 1)))) << "a stopped queue takes nothing";
}

/// One push into a queue whose handlers all sleep, and where its task must go.
struct PushCase {
    const char* name;
    /// The loaded model of handler i is `models[i]`; handler 0 has slept longest.
    std::vector<std::string> models;
    TaskFields pushed;
    /// The handler that must take it, or -1: nobody may, and it stays queued.
    int taker;
};

void PrintTo(const PushCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

const PushCase pushCases[] = {
    {"the_handler_of_its_model", {"A", "B", "C", "B"}, task("B", 1), 1},
    {"of_its_model_past_the_longest_asleep", {"A", "A", "A", "C"}, task("C", 1), 3},
    {"no_handler_of_its_model_the_longest_asleep", {"A", "B", "C", "D"}, task("E", 1), 0},
    {"its_model_but_not_its_mask", {"A", "B", "C", "B"}, task("B", 1, 1), 0},
    {"only_its_mask_bit", {"A", "B", "C", "D"}, task("A", 1, uint64_t{1} << 2), 2},
    {"mask_bits_of_two_the_longest_asleep", {"A", "B", "C", "D"}, task("E", 1, 0b1100), 2},
    {"empty_mask", {"A", "B", "C", "D"}, task("A", 1, 0), -1},
    {"mask_of_no_unit", {"A", "B", "C", "D"}, task("A", 1, uint64_t{1} << 4), -1},
    {"device_name_in_another_case", {"A", "B", "C", "D"}, task("A", 1, allOnes, "metis"), -1},
    {"empty_model_path_is_a_model", {"A", "", "C", ""}, task("", 1), 1},
};

class PushGoesTo : public ::testing::TestWithParam<PushCase> {};

// No task waits while a handler that may take it sleeps: it goes to exactly the handler the
// rule names, woken alone; a task nobody may take wakes nobody and stays queued.
TEST_P(PushGoesTo, TheHandlerTheRuleNames) {
    const PushCase& entry = GetParam();
    TaskQueue queue;
    HandlerPool pool(queue, static_cast<int>(entry.models.size()), entry.models);
    const uint64_t before = queue.wakeUps();
    ASSERT_TRUE(queue.push(makeTask(entry.pushed)));
    if (entry.taker < 0) {
        EXPECT_EQ(queue.wakeUps() - before, 0u);
        EXPECT_EQ(queue.size(), 1u);
        EXPECT_TRUE(pool.allAsleep());
        return;
    }
    EXPECT_EQ(queue.wakeUps() - before, 1u);
    EXPECT_EQ(queue.size(), 0u) << "handed out in the push itself";
    ASSERT_TRUE(eventually([&] { return pool.takenSoFar() == 1 && pool.allAsleep(); }));
    EXPECT_EQ(pool.takerOf(entry.pushed.frame), entry.taker);
}

INSTANTIATE_TEST_SUITE_P(Cases, PushGoesTo, ::testing::ValuesIn(pushCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// Many pushers, handlers that may take only their own unit's tasks, and tasks for every unit:
// each is taken once, by a handler it allows, and nothing is left while its handler sleeps.
TEST(QueueWakeUps, EveryTaskIsTakenOnceByAHandlerItAllows) {
    TaskQueue queue;
    constexpr int units = 16;
    HandlerPool pool(queue, units);
    constexpr int pushers = 4;
    constexpr int32_t perPusher = 2000;
    std::vector<std::future<void>> threads;
    for (int p = 0; p < pushers; ++p) {
        threads.push_back(std::async(std::launch::async, [&queue, p] {
            for (int32_t i = 0; i < perPusher; ++i) {
                const int32_t frame = p * perPusher + i;
                // Every third task allows two units, the others one.
                const uint64_t unit = static_cast<uint64_t>(frame % units);
                const uint64_t mask = (uint64_t{1} << unit) |
                                      (frame % 3 == 0 ? uint64_t{1} << ((unit + 1) % units) : 0);
                EXPECT_TRUE(queue.push(makeTask(task("M", frame, mask))));
            }
        }));
    }
    for (auto& thread : threads) {
        collect(thread);
    }
    ASSERT_TRUE(
        eventually([&] { return pool.takenSoFar() == pushers * perPusher && pool.allAsleep(); }));
    EXPECT_EQ(queue.size(), 0u);
    std::vector<int> seen(pushers * perPusher, 0);
    for (size_t handler = 0; handler < units; ++handler) {
        for (int32_t frame : pool.takenBy(handler)) {
            ++seen[static_cast<size_t>(frame)];
            const auto unit = static_cast<size_t>(frame % units);
            EXPECT_TRUE(handler == unit || (frame % 3 == 0 && handler == (unit + 1) % units))
                << "frame " << frame << " went to handler " << handler;
        }
    }
    for (int count : seen) {
        ASSERT_EQ(count, 1);
    }
}

// A unit whose device fails three frames in a row while another unit succeeds leaves rotation:
// a push its mask also allows on a unit in rotation passes it by, though it has slept longest;
// one only it may take still reaches it; a success brings it back.
TEST(QueueRotation, AUnitOutOfRotationTakesOnlyWhatNoUnitInRotationMayTake) {
    TaskQueue queue;
    HandlerPool pool(queue, 2);
    TestHandler& unit0 = pool.handler(0);
    TestHandler& unit1 = pool.handler(1);
    for (int failure = 0; failure < 3; ++failure) {
        EXPECT_TRUE(queue.inRotation("METIS", 0));
        unit0.reportDeviceOutcome(true);
        unit1.reportDeviceOutcome(false);
    }
    const auto left = std::chrono::steady_clock::now();
    EXPECT_FALSE(queue.inRotation("METIS", 0));
    EXPECT_TRUE(queue.inRotation("METIS", 1));

    const uint64_t before = queue.wakeUps();
    ASSERT_TRUE(queue.push(makeTask(task("M", 1, 0b11))));
    // Once its back-off (1 s) has passed, unit 0 may take a frame as its probe.
    if (std::chrono::steady_clock::now() - left < std::chrono::seconds(1)) {
        EXPECT_EQ(queue.wakeUps() - before, 1u);
        ASSERT_TRUE(eventually([&] { return pool.takenSoFar() == 1 && pool.allAsleep(); }));
        EXPECT_EQ(pool.takerOf(1), 1) << "the unit in rotation took it";
    }
    ASSERT_TRUE(eventually([&] { return pool.takenSoFar() == 1 && pool.allAsleep(); }));

    ASSERT_TRUE(queue.push(makeTask(task("M", 2, 0b01))));
    ASSERT_TRUE(eventually([&] { return pool.takenSoFar() == 2 && pool.allAsleep(); }));
    EXPECT_EQ(pool.takerOf(2), 0) << "a task only it may take is not held back";

    unit0.reportDeviceOutcome(false);
    EXPECT_TRUE(queue.inRotation("METIS", 0));
}

}  // namespace
