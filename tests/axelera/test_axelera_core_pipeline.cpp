// The hand-off protocol of one core on its own: which thread ends up holding a finished task,
// that each task is delivered once, and when the waits return. Threads are ordered by the
// protocol's own waits and by latches, never by time.
#include "axelera_core_pipeline.h"

#include "qv_async_task.h"

#include "eventually.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace {

using TaskPointer = AxeleraCorePipeline::TaskPointer;

TaskPointer taskNumber(uint64_t number) {
    auto task = std::make_shared<QV::AsyncTask>();
    task->taskId = number;
    return task;
}

// Records each delivery (task number and whether its run failed) and counts it out.
struct Deliveries {
    AxeleraCorePipeline& pipeline;
    std::vector<std::pair<uint64_t, bool>> seen;
    void operator()(TaskPointer& task, bool runFailed) {
        seen.emplace_back(task->taskId, runFailed);
        pipeline.countOut();
    }
};

TEST(AxeleraCorePipeline, AHandedOverTaskIsTakenOnceAndStopEndsTheTakingAfterIt) {
    AxeleraCorePipeline pipeline;
    EXPECT_FALSE(pipeline.taskWaiting());
    TaskPointer task = taskNumber(1);
    pipeline.handOver(task);
    EXPECT_EQ(task, nullptr) << "moved into the slot";
    EXPECT_TRUE(pipeline.taskWaiting());
    pipeline.stop();
    // A task handed over before the stop marker is still taken.
    const TaskPointer taken = pipeline.awaitReadyTask();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->taskId, 1U);
    EXPECT_FALSE(pipeline.taskWaiting());
    EXPECT_EQ(pipeline.awaitReadyTask(), nullptr);
}

TEST(AxeleraCorePipeline, AFinishedTaskGoesToTheSchedulingThreadOnlyWhenAReadyOneIsTaken) {
    AxeleraCorePipeline pipeline;
    Deliveries deliveries{pipeline, {}};
    // Counted in: the four tasks whose runs end here (the ready ones only start running).
    for (int i = 0; i < 4; ++i) {
        pipeline.countIn();
    }
    // Nothing ready: the pipeline thread keeps the finished task and delivers it itself.
    TaskPointer first = taskNumber(1);
    EXPECT_EQ(pipeline.takeNextAfterRun(first, false), nullptr);
    ASSERT_NE(first, nullptr);

    // A ready task: taken, and the finished one is left for the scheduling thread.
    TaskPointer ready = taskNumber(2);
    pipeline.handOver(ready);
    TaskPointer second = taskNumber(3);
    const TaskPointer next = pipeline.takeNextAfterRun(second, true);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->taskId, 2U);
    EXPECT_EQ(second, nullptr);
    pipeline.deliverUntilTaken(deliveries);
    EXPECT_EQ(deliveries.seen, (std::vector<std::pair<uint64_t, bool>>{{3, true}}));

    // The finished slot still full: the next finished task stays with the pipeline thread.
    TaskPointer third = taskNumber(4);
    TaskPointer fourth = taskNumber(5);
    TaskPointer readyAgain = taskNumber(6);
    pipeline.handOver(readyAgain);
    EXPECT_NE(pipeline.takeNextAfterRun(third, false), nullptr);
    TaskPointer readyThird = taskNumber(7);
    pipeline.handOver(readyThird);
    EXPECT_NE(pipeline.takeNextAfterRun(fourth, false), nullptr);
    ASSERT_NE(fourth, nullptr) << "the slot held task 4";
    EXPECT_EQ(fourth->taskId, 5U);
    pipeline.deliverUntilTaken(deliveries);
    EXPECT_EQ(deliveries.seen, (std::vector<std::pair<uint64_t, bool>>{{3, true}, {4, false}}));

    // The tasks the pipeline thread kept are delivered there; then nothing is in flight.
    deliveries(first, false);
    deliveries(fourth, false);
    pipeline.deliverUntilDrained(deliveries);
    EXPECT_EQ(deliveries.seen.size(), 4U);
}

// The scheduling thread waits in `deliverUntilTaken` while the pipeline thread finishes a run:
// it delivers the task handed to it and returns once the ready task is taken; the task whose
// run ends with nothing ready is delivered by the pipeline thread; cleanup waits for both.
TEST(AxeleraCorePipeline, EachTaskIsDeliveredOnceByTheThreadHoldingIt) {
    AxeleraCorePipeline pipeline;
    Deliveries scheduling{pipeline, {}};
    std::vector<uint64_t> deliveredByPipeline;
    std::latch secondHandedOver(1);
    std::thread pipelineThread([&] {
        TaskPointer running = pipeline.awaitReadyTask();
        secondHandedOver.wait();
        for (;;) {
            TaskPointer next = pipeline.takeNextAfterRun(running, false);
            if (running != nullptr) {
                deliveredByPipeline.push_back(running->taskId);
                running.reset();
                pipeline.countOut();
            }
            running = next != nullptr ? std::move(next) : pipeline.awaitReadyTask();
            if (running == nullptr) {
                return;
            }
        }
    });
    pipeline.countIn();
    TaskPointer first = taskNumber(1);
    pipeline.handOver(first);
    pipeline.deliverUntilTaken(scheduling);
    pipeline.countIn();
    TaskPointer second = taskNumber(2);
    pipeline.handOver(second);
    secondHandedOver.count_down();
    pipeline.deliverUntilTaken(scheduling);
    EXPECT_EQ(scheduling.seen, (std::vector<std::pair<uint64_t, bool>>{{1, false}}));
    pipeline.deliverUntilDrained(scheduling);
    pipeline.stop();
    pipelineThread.join();
    EXPECT_EQ(deliveredByPipeline, std::vector<uint64_t>{2});
    EXPECT_EQ(scheduling.seen.size(), 1U);
}

// Every wait of the protocol, met once with its thread already asleep (the change must wake it)
// and once with the change made before the thread looks (it must not sleep at all): the ready
// task is taken once, the finished task handed to the scheduling thread is delivered there once,
// the one the pipeline thread keeps is delivered there once, and the drain and the stop end
// their waits.
TEST(AxeleraCorePipeline, EveryWaitEndsOnceItsChangeIsMadeWhetherItsThreadSleepsOrNot) {
    for (const bool asleepFirst : {true, false}) {
        SCOPED_TRACE(asleepFirst ? "changes made while the other thread sleeps"
                                 : "changes made before the other thread waits");
        AxeleraCorePipeline pipeline;
        Deliveries scheduling{pipeline, {}};
        std::vector<uint64_t> deliveredByPipeline;
        std::vector<uint64_t> taken;
        std::latch firstHandedOver(1);
        std::latch firstTaken(1);
        std::latch secondHandedOver(1);
        std::latch firstHandedOn(1);
        std::latch secondCountedOut(1);
        std::latch stopped(1);
        bool sawSchedulerAsleep = true;
        std::thread pipelineThread([&] {
            if (!asleepFirst) {
                firstHandedOver.wait();
            }
            TaskPointer running = pipeline.awaitReadyTask();
            taken.push_back(running->taskId);
            firstTaken.count_down();
            secondHandedOver.wait();
            if (asleepFirst) {
                // The scheduling thread waits in `deliverUntilTaken` for the second task.
                sawSchedulerAsleep = sawSchedulerAsleep && QVTest::eventually([&] {
                                         return pipeline.schedulingThreadSleeping();
                                     });
            }
            TaskPointer next = pipeline.takeNextAfterRun(running, false);
            EXPECT_EQ(running, nullptr) << "the finished task goes to the scheduling thread";
            taken.push_back(next->taskId);
            firstHandedOn.count_down();
            running = std::move(next);
            if (asleepFirst) {
                // The scheduling thread waits in `deliverUntilDrained` for the count to reach 0.
                sawSchedulerAsleep = sawSchedulerAsleep && QVTest::eventually([&] {
                                         return pipeline.schedulingThreadSleeping();
                                     });
            }
            EXPECT_EQ(pipeline.takeNextAfterRun(running, false), nullptr);
            deliveredByPipeline.push_back(running->taskId);
            running.reset();
            pipeline.countOut();
            secondCountedOut.count_down();
            if (!asleepFirst) {
                stopped.wait();
            }
            running = pipeline.awaitReadyTask();
            EXPECT_EQ(running, nullptr) << "the stop marker ends the taking";
        });

        pipeline.countIn();
        if (asleepFirst) {
            // The pipeline thread waits for its first task.
            EXPECT_TRUE(QVTest::eventually([&] { return pipeline.pipelineThreadSleeping(); }));
        }
        TaskPointer first = taskNumber(1);
        pipeline.handOver(first);
        firstHandedOver.count_down();
        if (!asleepFirst) {
            firstTaken.wait();
        }
        pipeline.deliverUntilTaken(scheduling);
        firstTaken.wait();
        pipeline.countIn();
        TaskPointer second = taskNumber(2);
        pipeline.handOver(second);
        secondHandedOver.count_down();
        if (!asleepFirst) {
            firstHandedOn.wait();
        }
        pipeline.deliverUntilTaken(scheduling);
        EXPECT_EQ(scheduling.seen, (std::vector<std::pair<uint64_t, bool>>{{1, false}}));
        if (!asleepFirst) {
            secondCountedOut.wait();
        }
        pipeline.deliverUntilDrained(scheduling);
        if (asleepFirst) {
            // The pipeline thread waits for a third task or the stop marker.
            EXPECT_TRUE(QVTest::eventually([&] { return pipeline.pipelineThreadSleeping(); }));
        }
        pipeline.stop();
        stopped.count_down();
        pipelineThread.join();
        EXPECT_TRUE(sawSchedulerAsleep) << "the scheduling thread never slept";
        EXPECT_EQ(taken, (std::vector<uint64_t>{1, 2}));
        EXPECT_EQ(deliveredByPipeline, std::vector<uint64_t>{2});
        EXPECT_EQ(scheduling.seen.size(), 1U);
        EXPECT_FALSE(pipeline.pipelineThreadSleeping());
        EXPECT_FALSE(pipeline.schedulingThreadSleeping());
    }
}

}  // namespace
