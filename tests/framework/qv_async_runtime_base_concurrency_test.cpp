// The runtime core with running workers: one handler per device unit, shared serving of the
// queue, a worker that fails, failing start-up and shutdown with tasks still queued.

#include "framework_test_support.h"

#include "qv_file_utilities.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using QVTest::completeTask;
using QVTest::eventually;
using QVTest::makeTask;
using QVTest::TaskFields;
using QVTest::TestHandler;
using QVTest::TestRuntime;
using TaskPointer = std::shared_ptr<QV::AsyncTask>;

/// Counts the callbacks of a test, from any thread.
class CallbackCounter {
  public:
    // The closure keeps a bare pointer to the counter, so the counter has to outlive each task
    // that carries it. The tests declare it before the block that holds the runtime.
    QV::RuntimeAgentIf::CompletionCallback callback() {
        return [this](QV::RuntimeAgentIf::TensorContainer&&, QV::RuntimeAgentIf::TaskInfo&& info) {
            std::lock_guard<std::mutex> guard(mutex);
            infos.push_back(std::move(info));
        };
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(mutex);
        return infos.size();
    }
    // Moves the list out instead of copying it, so a second call returns an empty one and count()
    // starts again from 0. The tests call it once the runtime has left its block.
    std::vector<QV::RuntimeAgentIf::TaskInfo> received() {
        std::lock_guard<std::mutex> guard(mutex);
        return std::move(infos);
    }

  private:
    std::mutex mutex;
    /// Guarded by `mutex`.
    std::vector<QV::RuntimeAgentIf::TaskInfo> infos;
};

/// A handler that names itself in the task's details and completes it at once.
std::shared_ptr<QV::DeviceHandlerBase> servingHandler(const std::string& name, uint64_t index) {
    // The name goes into the details before completeTask, because the tests read it from the info
    // that the callback receives. Unit 2 of "ALPHA" writes "ALPHA2".
    return std::make_shared<TestHandler>(name, index, [](TestHandler& self, TaskPointer task) {
        task->info.details["servedBy"] = self.name() + std::to_string(self.index());
        completeTask(*task);
    });
}

// Builds a task that reports to the given counter. Bit i of the mask admits unit i of the device
// type: mask 1 means unit 0, mask 4 unit 2, mask 3 units 0 and 1.
TaskPointer taskFor(const std::string& deviceType, uint64_t mask, int32_t frame,
                    CallbackCounter& counter) {
    TaskPointer task = makeTask(TaskFields{"model", frame, 0, deviceType, mask, 8});
    task->callback = counter.callback();
    return task;
}

/// Everything the log files in the trace folder hold.
std::string logText() {
    std::string text;
    const std::filesystem::path folder = QV::FileHelper::appdata_qv_dir() + "traces";
    std::error_code error;
    // With the error code, a folder that does not exist gives an empty range instead of an
    // exception, and the result is an empty string.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("qv_log.", 0) == 0 && entry.path().extension() == ".txt") {
            // Directory order is unspecified, so a check on how the whole text ends is meaningful
            // only while a single log file matches.
            text += QVTest::readFile(entry.path().string());
        }
    }
    return text;
}

// Advances by one character after a hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(RuntimeWorkers, OneHandlerPerUnitWithIndicesPerType) {
    CallbackCounter counter;
    {
        TestRuntime runtime({{"RT", "ALPHA", 4, 0}, {"RT", "BETA", 2, 0}}, servingHandler);
        const std::vector<std::pair<std::string, uint64_t>> expected{
            {"ALPHA", 0}, {"ALPHA", 1}, {"ALPHA", 2}, {"ALPHA", 3}, {"BETA", 0}, {"BETA", 1}};
        // Compared as an ordered list: types in the order of their descriptions, with the index
        // starting again at 0 for BETA.
        EXPECT_EQ(runtime.created, expected);
        // One task addressed to each unit: each is served by exactly the handler it names.
        int32_t frame = 0;
        for (const auto& [name, index] : expected) {
            // The mask has the single bit of the unit, and the frame number is the position in
            // `expected`. BETA 1 gets mask 2 and frame 5, which later selects "BETA1" in
            // `servers`.
            runtime.forwardAsync(taskFor(name, uint64_t{1} << index, frame++, counter));
        }
        // All callbacks must be in before the block ends, since a runtime that goes away drops
        // what is still queued.
        ASSERT_TRUE(eventually([&] { return counter.count() == expected.size(); }));
    }
    const auto infos = counter.received();
    ASSERT_EQ(infos.size(), 6u);
    const char* const servers[] = {"ALPHA0", "ALPHA1", "ALPHA2", "ALPHA3", "BETA0", "BETA1"};
    for (const auto& info : infos) {
        // Both bounds are asserted before the frame number is used as an index into `servers`.
        ASSERT_GE(info.frame, 0);
        ASSERT_LT(info.frame, 6);
        EXPECT_EQ(info.details["servedBy"], servers[info.frame]);
        // The lambda of servingHandler writes only "servedBy" itself, so this entry shows that the
        // duration is added on the way to the callback.
        EXPECT_TRUE(info.details.contains("CoreInferenceDuration_ms"));
    }
}

// A negative count behaves like zero, and neither keeps the type listed after it from starting its
// unit.
TEST(RuntimeWorkers, CountZeroStartsNoHandler) {
    TestRuntime runtime({{"RT", "NONE", 0, 0}, {"RT", "NEGATIVE", -3, 0}, {"RT", "ONE", 1, 0}},
                        servingHandler);
    EXPECT_EQ(runtime.created, (std::vector<std::pair<std::string, uint64_t>>{{"ONE", 0}}));
}

TEST(RuntimeWorkers, AFailedWorkerLeavesTheOthersServingAndIsLoggedAtShutdown) {
    CallbackCounter counter;
    // Declared outside the block, like the counter, because the handlers refer to it for as long
    // as the runtime lives.
    std::latch thrown(1);
    {
        TestRuntime runtime({{"RT", "METIS", 2, 0}}, [&](const std::string& name, uint64_t index) {
            return std::make_shared<TestHandler>(
                name, index, [&](TestHandler& self, TaskPointer task) {
                    if (self.index() == 0) {
                        // Counted down before the throw, as nothing after it runs. The task is
                        // left without completeTask, hence without a callback.
                        thrown.count_down();
                        throw std::runtime_error("device 0 fell over");
                    }
                    completeTask(*task);
                });
        });
        // Mask 1 admits unit 0 alone, so it is certain which worker fails and on which frame.
        runtime.forwardAsync(taskFor("METIS", 1, 0, counter));
        // Without this wait unit 0 could still be free when the next frames arrive, take one of
        // them and leave the count below at 4.
        thrown.wait();
        for (int32_t frame = 1; frame <= 5; ++frame) {
            // Mask 3 admits both units. Unit 0 is already failing, so unit 1 has to serve all five
            // frames from the shared queue.
            runtime.forwardAsync(taskFor("METIS", 3, frame, counter));
        }
        ASSERT_TRUE(eventually([&] { return counter.count() == 5; }));
        EXPECT_EQ(logText().find("Worker thread exception"), std::string::npos)
            << "nothing is reported before shutdown";
    }
    for (const auto& info : counter.received()) {
        EXPECT_NE(info.frame, 0) << "the failed task gets no callback";
    }
    // Read again after the block, because the failure is written to the log only while the runtime
    // shuts down.
    const std::string log = logText();
    EXPECT_EQ(occurrences(log, "Worker thread exception: "), 1u) << log;
    const std::string line = "Worker thread exception: device 0 fell over";
    // Guards the subtraction below: with a log shorter than the line the unsigned difference would
    // wrap and substr would throw.
    ASSERT_GE(log.size(), line.size());
    EXPECT_EQ(log.substr(log.size() - line.size()), line) << "the entry ends the log as it is";
}

TEST(RuntimeWorkers, ShutdownDropsQueuedTasksWithoutCallbacks) {
    CallbackCounter counter;
    // Each queued callback holds a copy of this pointer, so its use count tells how many of those
    // callbacks still exist: 5 with four tasks waiting, 1 once they are gone.
    auto token = std::make_shared<int>(0);
    std::vector<int> cleanups(2, 0);
    {
        TestRuntime runtime({{"RT", "METIS", 2, 0}}, [&](const std::string& name, uint64_t index) {
            // Each cleanup touches only the element of its own unit, so the workers need no lock.
            // The test reads the vector after the runtime is gone.
            return std::make_shared<TestHandler>(
                name, index, [](TestHandler&, TaskPointer task) { completeTask(*task); },
                [&cleanups](TestHandler& self) { ++cleanups[static_cast<size_t>(self.index())]; });
        });
        // Eligible for no handler: they wait until the runtime goes.
        for (int32_t frame = 0; frame < 4; ++frame) {
            // Even frames ask for type CPU, which has no handler here. Odd frames ask for METIS
            // with mask 4, that is unit 2, while only units 0 and 1 exist.
            TaskPointer task =
                taskFor(frame % 2 == 0 ? "CPU" : "METIS", frame % 2 == 0 ? 1 : 4, frame, counter);
            // The old callback is moved into the new closure before the assignment replaces it, so
            // counter still hears of a call if one is made.
            task->callback = [token, forward = std::move(task->callback)](
                                 QV::RuntimeAgentIf::TensorContainer&& outputs,
                                 QV::RuntimeAgentIf::TaskInfo&& info) {
                forward(std::move(outputs), std::move(info));
            };
            // Moved so that the test keeps no reference to the task; otherwise the token count
            // would not show that the runtime let go.
            runtime.forwardAsync(std::move(task));
        }
        // One the handlers take, so the workers are known to be serving.
        runtime.forwardAsync(taskFor("METIS", 3, 10, counter));
        // This frame was submitted last, behind four that nobody can take, so its callback also
        // shows that waiting tasks do not block later ones.
        ASSERT_TRUE(eventually([&] { return counter.count() == 1; }));
        EXPECT_EQ(runtime.queue().size(), 4u);
    }
    // Still 1 after shutdown: the dropped tasks were not reported to their callbacks.
    EXPECT_EQ(counter.count(), 1u);
    EXPECT_EQ(token.use_count(), 1) << "the queued tasks were released";
    EXPECT_EQ(cleanups, (std::vector<int>{1, 1}));
}

// Units 0 and 1 start, then the factory throws for unit 2. The constructor has to pass that error
// on and still bring down the two workers it has started.
TEST(RuntimeWorkers, FailedStartCollectsTheWorkersAlreadyRunning) {
    std::mutex mutex;
    int cleanups = 0;
    const auto factory = [&](const std::string& name,
                             uint64_t index) -> std::shared_ptr<QV::DeviceHandlerBase> {
        if (index == 2) {
            throw std::runtime_error("unit 2 missing");
        }
        return std::make_shared<TestHandler>(
            name, index, [](TestHandler&, TaskPointer) {},
            [&](TestHandler&) {
                // Both workers may run their cleanup at the same time, and here they share one
                // counter.
                std::lock_guard<std::mutex> guard(mutex);
                ++cleanups;
            });
    };
    EXPECT_THROW(QVTest::runBounded([&] {
                     TestRuntime runtime({{"RT", "METIS", 4, 0}}, factory);
                 }),
                 std::runtime_error);
    // Read without the lock, which relies on both cleanups being finished by the time the
    // exception reaches the test. A value below 2 would mean that a started worker was left
    // behind.
    EXPECT_EQ(cleanups, 2);
}

TEST(RuntimeWorkers, ManyHostThreadsShareTheHandlers) {
    CallbackCounter counter;
    constexpr int hosts = 4;
    constexpr int32_t perHost = 200;
    {
        TestRuntime runtime({{"RT", "METIS", 4, 0}}, servingHandler);
        std::vector<std::future<void>> threads;
        for (int host = 0; host < hosts; ++host) {
            threads.push_back(std::async(std::launch::async, [&, host] {
                for (int32_t i = 0; i < perHost; ++i) {
                    // All mask bits are set, so any of the four units may take the frame. Frame
                    // numbers are unique across hosts: host 2 with i = 5 submits frame 405, and
                    // the range is 0 to 799.
                    runtime.forwardAsync(
                        taskFor("METIS", ~uint64_t{0}, host * perHost + i, counter));
                }
            }));
        }
        for (auto& thread : threads) {
            QVTest::collect(thread);
        }
        ASSERT_TRUE(eventually([&] { return counter.count() == hosts * perHost; }));
    }
    // One slot per frame. A lost frame would leave a 0 and one served twice a 2, which the total
    // count alone could not tell apart.
    std::vector<int> seen(hosts * perHost, 0);
    for (const auto& info : counter.received()) {
        ++seen[static_cast<size_t>(info.frame)];
    }
    EXPECT_EQ(seen, std::vector<int>(hosts * perHost, 1));
}

}  // namespace
