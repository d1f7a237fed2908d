// The scheduling loop: which queued task a handler takes, in which order, what it stamps into
// the task and how it ends. Each loop runs on a thread of its own so that a fault hangs no
// test.

#include "framework_test_support.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

namespace {

using QV::TaskQueue;
using QVTest::collect;
using QVTest::eventually;
using QVTest::framesLeft;
using QVTest::makeTask;
using QVTest::running;
using QVTest::TaskFields;
using QVTest::TestHandler;
using TaskPointer = std::shared_ptr<QV::AsyncTask>;

constexpr uint64_t allOnes = std::numeric_limits<uint64_t>::max();

/// Runs `handler`'s loop on `queue` until it has dispatched `count` tasks (it then stops the
/// queue) and returns the tasks in dispatch order.
std::vector<TaskPointer> dispatchInOrder(const std::string& deviceName, uint64_t index,
                                         TaskQueue& queue, size_t count,
                                         const std::function<void(TestHandler&)>& prepare = {}) {
    std::vector<TaskPointer> dispatched;
    TestHandler handler(deviceName, index, [&](TestHandler&, TaskPointer task) {
        dispatched.push_back(std::move(task));
        // Stopping from inside the dispatch leaves the remaining tasks in the queue for the caller
        // to inspect. The count must be at least 1, because it is compared only after a task has
        // been added.
        if (dispatched.size() == count) {
            queue.stop();
        }
    });
    // Runs before the loop, because the very first selection already consults the scheduling
    // memory.
    if (prepare) {
        prepare(handler);
    }
    // The loop ends only by the stop above. If fewer tasks than expected can be taken, it would
    // sleep on, and the bounded run turns that into a failure.
    QVTest::runBounded([&] { handler.inferenceLoop(queue); });
    return dispatched;
}

std::vector<int32_t> framesOf(const std::vector<TaskPointer>& tasks) {
    std::vector<int32_t> frames;
    for (const TaskPointer& task : tasks) {
        frames.push_back(task->info.frame);
    }
    return frames;
}

// The table below fills the fields by position, so their order here must match the entries.
struct ScheduleCase {
    const char* name;
    /// Each task's frame number is its identity in the expectations.
    std::vector<TaskFields> queued;
    std::string handlerName = "METIS";
    uint64_t handlerIndex = 0;
    /// Scheduling memory before the first selection.
    std::string currentModel;
    // Counts the tasks of the current model dispatched after the one that switched to it. A batch
    // limit of 8 is therefore used up at 7, as the second case of the table shows.
    uint64_t sameModelCount = 0;
    uint64_t eagerBatchLimit = 1;
    // Its length is also the number of dispatches after which the loop is stopped.
    std::vector<int32_t> dispatched;
    std::vector<int32_t> left;
};

// Parameters are shown by name in failure reports.
void PrintTo(const ScheduleCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

// The defaults describe a task that any METIS handler may take. The batch size and mask come ahead
// of the type here, while TaskFields wants the type first.
TaskFields queued(const char* model, int32_t frame, int32_t job = 0, uint64_t eager = 8,
                  uint64_t mask = allOnes, const char* type = "METIS") {
    return TaskFields{model, frame, job, type, mask, eager};
}

// In the case with batches of three, frame 1 switches the model to M with limit 3. Frames 3 and 4
// follow as the rest of the batch, and then the oldest task, frame 2 of X, has its turn. X prefers
// its own frame 6, which leaves frame 5 for last. Limits 0 and 1 give no preference at all. In the
// mask cases index 65 acts like index 1, since both use bit 1.
const ScheduleCase scheduleCases[] = {
    {"current_model_first_within_batch",
     {queued("X", 1), queued("M", 2)},
     "METIS",
     0,
     "M",
     0,
     8,
     {2, 1},
     {}},
    {"batch_used_up_oldest_first",
     {queued("X", 1), queued("M", 2)},
     "METIS",
     0,
     "M",
     7,
     8,
     {1, 2},
     {}},
    {"smaller_frame_first_in_one_job",
     {queued("M", 5, 1), queued("M", 3, 1)},
     "METIS",
     0,
     "",
     0,
     1,
     {3, 5},
     {}},
    {"queue_order_across_jobs",
     {queued("M", 5, 1), queued("M", 3, 2)},
     "METIS",
     0,
     "",
     0,
     1,
     {5, 3},
     {}},
    {"frame_order_only_within_one_model",
     {queued("A", 5, 1), queued("B", 3, 1)},
     "METIS",
     0,
     "",
     0,
     1,
     {5, 3},
     {}},
    {"smaller_frame_first_among_current_model_tasks",
     {queued("M", 5, 1), queued("X", 1), queued("M", 3, 1)},
     "METIS",
     0,
     "M",
     0,
     8,
     {3, 5, 1},
     {}},
    {"eager_batch_three_then_the_oldest_other",
     {queued("M", 1, 0, 3), queued("X", 2, 0, 3), queued("M", 3, 0, 3), queued("M", 4, 0, 3),
      queued("M", 5, 0, 3), queued("X", 6, 0, 3)},
     "METIS",
     0,
     "",
     0,
     1,
     {1, 3, 4, 2, 6, 5},
     {}},
    {"eager_batch_one_no_preference",
     {queued("X", 1, 0, 1), queued("M", 2, 0, 1), queued("X", 3, 0, 1), queued("M", 4, 0, 1)},
     "METIS",
     0,
     "M",
     0,
     1,
     {1, 2, 3, 4},
     {}},
    {"eager_batch_zero_no_preference",
     {queued("X", 1, 0, 0), queued("M", 2, 0, 0)},
     "METIS",
     0,
     "M",
     0,
     0,
     {1, 2},
     {}},
    {"mask_2_not_for_index_0",
     {queued("M", 1, 0, 8, 2), queued("M", 2, 0, 8, 1)},
     "METIS",
     0,
     "",
     0,
     1,
     {2},
     {1}},
    {"mask_2_for_index_1",
     {queued("M", 1, 0, 8, 2), queued("M", 2, 0, 8, 1)},
     "METIS",
     1,
     "",
     0,
     1,
     {1},
     {2}},
    {"mask_2_for_index_65",
     {queued("M", 1, 0, 8, 2), queued("M", 2, 0, 8, 1)},
     "METIS",
     65,
     "",
     0,
     1,
     {1},
     {2}},
    {"mask_bit_63",
     {queued("M", 1, 0, 8, 1), queued("M", 2, 0, 8, uint64_t{1} << 63)},
     "METIS",
     63,
     "",
     0,
     1,
     {2},
     {1}},
    {"mask_0_for_nobody",
     {queued("M", 1, 0, 8, 0), queued("M", 2)},
     "METIS",
     0,
     "",
     0,
     1,
     {2},
     {1}},
    {"device_name_is_case_sensitive",
     {queued("M", 1, 0, 8, allOnes, "metis"), queued("M", 2)},
     "METIS",
     0,
     "",
     0,
     1,
     {2},
     {1}},
    {"default_cpu_task_not_for_metis",
     {queued("M", 1, 0, 8, allOnes, "CPU"), queued("M", 2)},
     "METIS",
     0,
     "",
     0,
     1,
     {2},
     {1}},
    {"empty_model_path_is_a_model",
     {queued("X", 1), queued("", 2)},
     "METIS",
     0,
     "",
     0,
     8,
     {2, 1},
     {}},
};

class Scheduling : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(Scheduling, DispatchesInScoreOrder) {
    const ScheduleCase& entry = GetParam();
    TaskQueue queue;
    for (const TaskFields& task : entry.queued) {
        ASSERT_TRUE(queue.push(makeTask(task)));
    }
    const auto dispatched =
        dispatchInOrder(entry.handlerName, entry.handlerIndex, queue, entry.dispatched.size(),
                        [&](TestHandler& handler) {
                            // A handler that has run nothing has an empty model name as its
                            // current model. In the last case, with limit 8, the task with the
                            // empty model path therefore goes ahead of the older one.
                            handler.setSchedulingMemory(entry.currentModel, entry.sameModelCount,
                                                        entry.eagerBatchLimit);
                        });
    EXPECT_EQ(framesOf(dispatched), entry.dispatched);
    // The ineligible tasks must still be in the queue: the handler passes over them and does not
    // remove them.
    EXPECT_EQ(framesLeft(queue), entry.left);
}

INSTANTIATE_TEST_SUITE_P(Cases, Scheduling, ::testing::ValuesIn(scheduleCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(SchedulingMemory, FollowsTheDispatchedModels) {
    TaskQueue queue;
    // The three batch sizes differ so that the limit shows which task it came from: 5 from the
    // first A, 9 from the second and 200 from B.
    for (const TaskFields& task :
         {queued("A", 1, 0, 5), queued("A", 2, 0, 9), queued("B", 3, 0, 200)}) {
        ASSERT_TRUE(queue.push(makeTask(task)));
    }
    struct Memory {
        std::string model;
        uint64_t count;
        uint64_t limit;
    };
    std::vector<Memory> seen;
    TestHandler handler("METIS", 0, [&](TestHandler& self, TaskPointer) {
        // Called before the memory is updated for this task.
        seen.push_back({self.currentModel(), self.sameModel(), self.batchLimit()});
        if (seen.size() == 3) {
            queue.stop();
        }
    });
    QVTest::runBounded([&] { handler.inferenceLoop(queue); });
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].model, "");
    EXPECT_EQ(seen[0].limit, 1u);
    EXPECT_EQ(seen[1].model, "A");
    EXPECT_EQ(seen[1].count, 0u);
    EXPECT_EQ(seen[1].limit, 5u) << "the batch size of the task that switched the model";
    // The second A raises the count from 0 to 1 but does not replace the limit, although it brings
    // a batch size of 9 itself.
    EXPECT_EQ(seen[2].count, 1u);
    EXPECT_EQ(seen[2].limit, 5u);
    // The queue was stopped during the third dispatch, yet the memory is still updated for that
    // task before the loop ends.
    EXPECT_EQ(handler.currentModel(), "B");
    EXPECT_EQ(handler.sameModel(), 0u);
    EXPECT_EQ(handler.batchLimit(), 200u) << "the loop takes the task's value as it is";
}

TEST(SchedulingHandler, MaskBitAndIndexComeFromTheConstructionIndex) {
    const struct {
        uint64_t index;
        int32_t handlerIndex;
        // The bit is the index modulo 64, so 64 shares bit 0 with unit 0 and 65 shares bit 1 with
        // unit 1, while the index itself is kept unwrapped.
        uint64_t mask;
    } cases[] = {{0, 0, 1}, {1, 1, 2}, {63, 63, uint64_t{1} << 63}, {64, 64, 1}, {65, 65, 2}};
    for (const auto& entry : cases) {
        TestHandler handler("METIS", entry.index, {});
        EXPECT_EQ(handler.index(), entry.handlerIndex);
        EXPECT_EQ(handler.mask(), entry.mask) << entry.index;
        EXPECT_EQ(handler.name(), "METIS");
        EXPECT_EQ(handler.currentModel(), "");
        EXPECT_EQ(handler.batchLimit(), 1u);
        EXPECT_EQ(handler.sameModel(), 0u);
    }
}

/// A handler that takes the task with frame `urgentFrame` at once, scoring everything else as
/// usual.
class UrgentHandler : public TestHandler {
  public:
    UrgentHandler(int32_t frame, TaskAction action)
        : TestHandler("METIS", 0, std::move(action)), urgentFrame(frame) {}
    // Only the urgent frame gets the special score; for the others the base class compares with
    // the best candidate so far. The counter shows how far a scan went.
    int32_t taskScore(const TaskPointer& task, const TaskPointer& best,
                      int32_t bestScore) override {
        ++scored;
        return task->info.frame == urgentFrame ? -1 : TestHandler::taskScore(task, best, bestScore);
    }
    const int32_t urgentFrame;
    int scored = 0;
};

TEST(SchedulingHandler, MinusOneTakesTheTaskAtOnce) {
    TaskQueue queue;
    for (int32_t frame = 1; frame <= 5; ++frame) {
        // All five share a model and a job, so without the special score frame 1 would be taken
        // first.
        ASSERT_TRUE(queue.push(makeTask(queued("M", frame, 9))));
    }
    std::vector<int32_t> frames;
    UrgentHandler handler(3, [&](TestHandler&, TaskPointer task) {
        frames.push_back(task->info.frame);
        queue.stop();
    });
    QVTest::runBounded([&] { handler.inferenceLoop(queue); });
    EXPECT_EQ(frames, std::vector<int32_t>{3});
    // Frames 1, 2 and 3 are scored and the scan breaks off there. The stop during the dispatch
    // prevents a second scan from adding to the number.
    EXPECT_EQ(handler.scored, 3) << "the scan ends at the task scored -1";
}

TEST(SchedulingHandler, StampsTheDispatchTimeIntoTheDetails) {
    TaskQueue queue;
    auto nullDetails = makeTask(queued("M", 1));
    auto withMembers = makeTask(queued("M", 2));
    // One foreign member must survive, while the old text under the stamp's name must be replaced
    // by a number, so the size stays 2.
    withMembers->info.details = {{"host", 1}, {"CoreInferenceDuration_ms", "old"}};
    ASSERT_TRUE(queue.push(nullDetails));
    ASSERT_TRUE(queue.push(withMembers));
    // Despite its name the stamped member holds a point in time at dispatch, in milliseconds since
    // the epoch. This helper reads the same clock to bracket it.
    const auto nowMs = [] {
        return std::chrono::duration<double, std::milli>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const double before = nowMs();
    // The queue hands the handler these same task objects, so the stamps can be read through the
    // pointers kept here.
    dispatchInOrder("METIS", 0, queue, 2, {});
    const double after = nowMs();

    const nlohmann::json& first = nullDetails->info.details;
    ASSERT_TRUE(first.is_object());
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(first["CoreInferenceDuration_ms"].is_number_float());
    // The millisecond of slack on either side allows for rounding in the stamp.
    EXPECT_GE(first["CoreInferenceDuration_ms"].get<double>(), before - 1.0);
    EXPECT_LE(first["CoreInferenceDuration_ms"].get<double>(), after + 1.0);
    const nlohmann::json& second = withMembers->info.details;
    EXPECT_EQ(second.size(), 2u);
    EXPECT_EQ(second["host"], 1);
    EXPECT_TRUE(second["CoreInferenceDuration_ms"].is_number_float());
}

TEST(SchedulingHandler, NamesItsThread) {
    TaskQueue queue;
    ASSERT_TRUE(queue.push(makeTask(queued("M", 1))));
    char name[32] = {};
    TestHandler handler("METIS", 0, [&](TestHandler&, TaskPointer) {
        // Read inside the dispatch because that runs on the loop's thread. The buffer is looked at
        // only after the bounded run has returned.
        pthread_getname_np(pthread_self(), name, sizeof(name));
        queue.stop();
    });
    QVTest::runBounded([&] { handler.inferenceLoop(queue); });
    EXPECT_STREQ(name, "QVDeviceHandler");
}

// Details of another kind cannot take the time stamp: the task is called back at once with the
// report, never handed on, and the loop goes on with the next task.
TEST(SchedulingHandler, DetailsOfAnotherKindFailTheirTaskAndTheLoopGoesOn) {
    TaskQueue queue;
    const nlohmann::json odd[] = {"text", nlohmann::json::array({1}), 3, false};
    std::vector<std::string> errors;
    for (const nlohmann::json& details : odd) {
        // The number of placeholders so far gives frames 0 to 3, in the order of the kinds they
        // carry.
        auto task = makeTask(queued("M", static_cast<int32_t>(errors.size())));
        task->info.details = details;
        task->callback = [&errors](QV::RuntimeAgentIf::TensorContainer&& outputs,
                                   QV::RuntimeAgentIf::TaskInfo&& info) {
            EXPECT_TRUE(outputs.tensors.empty());
            errors.push_back(info.errorMessage);
        };
        errors.emplace_back();  // numbers the next frame
        ASSERT_TRUE(queue.push(task));
    }
    // The placeholders must go before the loop starts, since the callbacks append the real reports
    // to the same vector.
    errors.clear();
    // Same model and job but the largest frame number, so it is taken after the four bad ones, and
    // its stop cannot cut off their reports.
    ASSERT_TRUE(queue.push(makeTask(queued("M", 99))));
    std::vector<int32_t> dispatched;
    int cleanups = 0;
    TestHandler handler(
        "METIS", 0,
        [&](TestHandler&, TaskPointer task) {
            dispatched.push_back(task->info.frame);
            queue.stop();
        },
        [&](TestHandler&) { ++cleanups; });
    QVTest::runBounded([&] { handler.inferenceLoop(queue); });
    EXPECT_EQ(dispatched, std::vector<int32_t>{99}) << "only the task with usable details ran";
    // Failed tasks do not end the loop, so it leaves in the ordinary way, through one clean-up.
    EXPECT_EQ(cleanups, 1);
    ASSERT_EQ(errors.size(), 4u);
    const char* kinds[] = {"string", "array", "number", "boolean"};
    for (size_t i = 0; i < errors.size(); ++i) {
        EXPECT_EQ(errors[i].rfind("[ERROR]Incorrect value of parameter\n", 0), 0u) << errors[i];
        EXPECT_NE(errors[i].find(std::string("The frame's details (TaskInfo::details) must be a "
                                             "JSON object or null, not ") +
                                 kinds[i] + "; the frame was not run"),
                  std::string::npos)
            << errors[i];
    }
    EXPECT_EQ(handler.currentModel(), "M") << "the memory follows the task that ran";
    // Frame 99 counts as the task that switched the model. Had the four failed frames been
    // counted, this would be 4.
    EXPECT_EQ(handler.sameModel(), 0u);
}

TEST(SchedulingHandler, ExceptionFromForwardAsyncEndsTheLoopWithoutCleanup) {
    TaskQueue queue;
    ASSERT_TRUE(queue.push(makeTask(queued("M", 1))));
    ASSERT_TRUE(queue.push(makeTask(queued("M", 2))));
    int cleanups = 0;
    TestHandler handler(
        "METIS", 0, [](TestHandler&, TaskPointer) { throw std::runtime_error("device gone"); },
        [&](TestHandler&) { ++cleanups; });
    EXPECT_THROW(QVTest::runBounded([&] { handler.inferenceLoop(queue); }), std::runtime_error);
    // An exception skips the clean-up, unlike a stop of the queue.
    EXPECT_EQ(cleanups, 0);
    // The failing task had already left the queue when it was handed on, so only the second one
    // remains.
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(handler.currentModel(), "") << "no memory update for a task that failed";
}

TEST(SchedulingHandlers, WaitWithoutWorkThenShareTheQueueUntilStopped) {
    TaskQueue queue;
    // Eligible for nobody: must stay queued and never be dispatched.
    ASSERT_TRUE(queue.push(makeTask(queued("M", 100, 0, 8, 0))));
    constexpr int handlersCount = 3;
    std::mutex mutex;
    std::vector<int32_t> dispatchedFrames;
    std::vector<int> cleanups(handlersCount, 0);
    std::vector<std::unique_ptr<TestHandler>> handlers;
    for (int i = 0; i < handlersCount; ++i) {
        handlers.push_back(std::make_unique<TestHandler>(
            "METIS", static_cast<uint64_t>(i),
            [&](TestHandler&, TaskPointer task) {
                std::lock_guard<std::mutex> guard(mutex);
                dispatchedFrames.push_back(task->info.frame);
            },
            [&, i](TestHandler&) {
                // The index is captured by value, because the loop variable is gone by the time
                // the clean-ups run.
                std::lock_guard<std::mutex> guard(mutex);
                ++cleanups[static_cast<size_t>(i)];
            }));
    }
    std::vector<std::future<void>> loops;
    // The loops refer to the elements of the handler vector, so it must be complete before the
    // first one starts; adding to it later could move them.
    for (auto& handler : handlers) {
        loops.push_back(
            std::async(std::launch::async, [&queue, &handler] { handler->inferenceLoop(queue); }));
    }
    // Every handler asleep without work.
    ASSERT_TRUE(eventually([&] { return queue.sleepingHandlers() == handlersCount; }));

    constexpr int32_t frames = 30;
    for (int32_t frame = 0; frame < frames; ++frame) {
        // Each task gets a job of its own, so no frame order applies between them and they are
        // taken in queue order.
        ASSERT_TRUE(queue.push(makeTask(queued("M", frame, frame))));
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> guard(mutex);
        return dispatchedFrames.size() == frames;
    }));
    // All asleep again, with only the task nobody may take left.
    ASSERT_TRUE(
        eventually([&] { return queue.sleepingHandlers() == handlersCount && queue.size() == 1; }));
    for (const auto& loop : loops) {
        ASSERT_TRUE(running(loop));
    }
    queue.stop();
    for (auto& loop : loops) {
        collect(loop);
    }
    EXPECT_EQ(cleanups, std::vector<int>(handlersCount, 1));
    // All loops have ended, so the list needs no lock. Once sorted, position and frame number must
    // agree; a doubled or lost frame would shift the rest.
    std::vector<int32_t> sorted = dispatchedFrames;
    std::sort(sorted.begin(), sorted.end());
    for (int32_t frame = 0; frame < frames; ++frame) {
        EXPECT_EQ(sorted[static_cast<size_t>(frame)], frame) << "each task dispatched once";
    }
    EXPECT_EQ(framesLeft(queue), std::vector<int32_t>{100});
}

}  // namespace
