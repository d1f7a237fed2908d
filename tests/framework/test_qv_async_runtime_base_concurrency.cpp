// The runtime core with running workers: one handler per device unit, shared serving of the
// queue, a worker that fails, failing start-up and shutdown with tasks still queued.

#include "framework_test_support.h"

#include "qv_file_utilities.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using QVTest::completeTask;
using QVTest::eventually;
using QVTest::linesOf;
using QVTest::makeTask;
using QVTest::TaskFields;
using QVTest::TestHandler;
using QVTest::TestRuntime;
using TaskPointer = std::shared_ptr<QV::AsyncTask>;

/// Counts the callbacks of a test, from any thread.
class CallbackCounter {
  public:
    // The returned callback points at this counter, so the counter must outlive every task that
    // carries it. The tests declare it ahead of the runtime for that reason.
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
    // Moves the collected infos out and leaves the counter empty, so a later count would start
    // from 0 again. Call it once, after the last poll.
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
    return std::make_shared<TestHandler>(name, index, [](TestHandler& self, TaskPointer task) {
        // Written before the task is completed, so that the callback finds it in the info it
        // receives. Unit 2 of ALPHA writes "ALPHA2".
        task->info.details["servedBy"] = self.name() + std::to_string(self.index());
        completeTask(*task);
    });
}

TaskPointer taskFor(const std::string& deviceType, uint64_t mask, int32_t frame,
                    CallbackCounter& counter) {
    // Model, job and batch size are the same for all tasks made here, so among the tasks a unit
    // may take, the smaller frame number goes first.
    TaskPointer task = makeTask(TaskFields{"model", frame, 0, deviceType, mask, 8});
    task->callback = counter.callback();
    return task;
}

/// Everything the log files in the trace folder hold.
std::string logText() {
    std::string text;
    const std::filesystem::path folder = QV::FileHelper::appdata_qv_dir() + "traces";
    std::error_code error;
    // With the error code passed in, a missing folder gives an empty range instead of an
    // exception, and the result is an empty text.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("qv_log.", 0) == 0 && entry.path().extension() == ".txt") {
            text += QVTest::fileText(entry.path());
        }
    }
    return text;
}

using QVTest::occurrences;

TEST(RuntimeWorkers, OneHandlerPerUnitWithIndicesPerType) {
    CallbackCounter counter;
    {
        // Four and two units make six handlers, and the index starts again at 0 for the second
        // type.
        TestRuntime runtime({{"RT", "ALPHA", 4, 0}, {"RT", "BETA", 2, 0}}, servingHandler);
        const std::vector<std::pair<std::string, uint64_t>> expected{
            {"ALPHA", 0}, {"ALPHA", 1}, {"ALPHA", 2}, {"ALPHA", 3}, {"BETA", 0}, {"BETA", 1}};
        // Read right after construction, which means the constructor has to create every handler
        // before it returns.
        EXPECT_EQ(runtime.created, expected);
        // One task addressed to each unit: each is served by exactly the handler it names.
        int32_t frame = 0;
        for (const auto& [name, index] : expected) {
            // The mask has just the bit of the wanted unit: index 2 gives 1 << 2 = 4. The frame
            // number is the position in the expected list and later selects the server's name.
            runtime.forwardAsync(taskFor(name, uint64_t{1} << index, frame++, counter));
        }
        // The wait has to stay inside the scope, because leaving it would cancel the tasks still
        // queued.
        ASSERT_TRUE(eventually([&] { return counter.count() == expected.size(); }));
    }
    const auto infos = counter.received();
    ASSERT_EQ(infos.size(), 6u);
    const char* const servers[] = {"ALPHA0", "ALPHA1", "ALPHA2", "ALPHA3", "BETA0", "BETA1"};
    for (const auto& info : infos) {
        // These two bounds protect the array access that follows. Frame 4, for example, was
        // addressed to unit 0 of BETA and must come back with "BETA0".
        ASSERT_GE(info.frame, 0);
        ASSERT_LT(info.frame, 6);
        EXPECT_EQ(info.details["servedBy"], servers[info.frame]);
        EXPECT_TRUE(info.details.contains("CoreInferenceDuration_ms"));
    }
}

TEST(RuntimeWorkers, CountZeroStartsNoHandler) {
    // A count of 0 and a negative count both create nothing, and neither disturbs the index of the
    // type after them.
    TestRuntime runtime({{"RT", "NONE", 0, 0}, {"RT", "NEGATIVE", -3, 0}, {"RT", "ONE", 1, 0}},
                        servingHandler);
    EXPECT_EQ(runtime.created, (std::vector<std::pair<std::string, uint64_t>>{{"ONE", 0}}));
}

TEST(RuntimeWorkers, AFailedWorkerLeavesTheOthersServingAndIsLoggedAtShutdown) {
    CallbackCounter counter;
    std::latch thrown(1);
    {
        TestRuntime runtime({{"RT", "METIS", 2, 0}}, [&](const std::string& name, uint64_t index) {
            return std::make_shared<TestHandler>(
                name, index, [&](TestHandler& self, TaskPointer task) {
                    // Unit 0 throws before it completes its task, so that task's callback is not
                    // called. The latch is counted down first, because nothing after the throw
                    // would run.
                    if (self.index() == 0) {
                        thrown.count_down();
                        throw std::runtime_error("device 0 fell over");
                    }
                    completeTask(*task);
                });
        });
        // Mask 1 admits unit 0 alone, which makes certain that the failing unit gets this frame.
        runtime.forwardAsync(taskFor("METIS", 1, 0, counter));
        // From here on unit 0 is occupied with frame 0 and about to throw, so it cannot take any
        // of the following frames, although their mask 3 admits both units.
        thrown.wait();
        for (int32_t frame = 1; frame <= 5; ++frame) {
            runtime.forwardAsync(taskFor("METIS", 3, frame, counter));
        }
        // Five and not six: frames 1 to 5 come back from unit 1, while the failed frame 0 stays
        // silent.
        ASSERT_TRUE(eventually([&] { return counter.count() == 5; }));
        EXPECT_EQ(logText().find("Worker thread exception"), std::string::npos)
            << "nothing is reported before shutdown";
    }
    for (const auto& info : counter.received()) {
        EXPECT_NE(info.frame, 0) << "the failed task gets no callback";
    }
    const std::string log = logText();
    EXPECT_EQ(occurrences(log, "Worker thread exception: "), 1u) << log;
    const std::string line = "Worker thread exception: device 0 fell over";
    // Without this check the subtraction in the next line would wrap around for a log shorter than
    // the expected entry.
    ASSERT_GE(log.size(), line.size());
    // Compares the tail of the log, so the entry must come last and nothing, not even a line
    // break, may follow it.
    EXPECT_EQ(log.substr(log.size() - line.size()), line) << "the entry ends the log as it is";
}

TEST(RuntimeWorkers, ShutdownCancelsTheQueuedTasksOnce) {
    CallbackCounter counter;
    auto token = std::make_shared<int>(0);
    // Each handler writes only the element of its own index, so the two threads need no lock here.
    std::vector<int> cleanups(2, 0);
    std::latch bothBusy(2);
    std::promise<void> release;
    // A shared future lets both handlers wait for the same signal; each action holds its own copy.
    std::shared_future<void> released = release.get_future().share();
    {
        TestRuntime runtime({{"RT", "METIS", 2, 0}}, [&](const std::string& name, uint64_t index) {
            return std::make_shared<TestHandler>(
                name, index,
                [&bothBusy, released](TestHandler&, TaskPointer task) {
                    bothBusy.count_down();
                    released.wait();
                    completeTask(*task);
                },
                [&cleanups](TestHandler& self) { ++cleanups[static_cast<size_t>(self.index())]; });
        });
        // Both handlers hold one task each, so the later ones stay queued.
        runtime.forwardAsync(taskFor("METIS", 1, 0, counter));
        runtime.forwardAsync(taskFor("METIS", 2, 1, counter));
        bothBusy.wait();
        for (int32_t frame = 2; frame < 6; ++frame) {
            // Frames 2 and 4 get mask 1, frames 3 and 5 mask 3. All four could be served, so only
            // the stop keeps them from running.
            TaskPointer task = taskFor("METIS", frame % 2 == 0 ? 1 : 3, frame, counter);
            // The capture moves the old callback out before the new one is assigned. The wrapper
            // adds a copy of the token, which shows later whether the queued tasks were released.
            task->callback = [token, forward = std::move(task->callback)](
                                 QV::RuntimeAgentIf::TensorContainer&& outputs,
                                 QV::RuntimeAgentIf::TaskInfo&& info) {
                forward(std::move(outputs), std::move(info));
            };
            // The test gives up its own reference here; otherwise the token count at the end would
            // say nothing about the runtime letting go.
            runtime.forwardAsync(std::move(task));
        }
        EXPECT_EQ(runtime.queue().size(), 4u);
        // Stopped before the handlers are free again: no loop takes another task.
        runtime.queue().stop();
        release.set_value();
    }
    const auto infos = counter.received();
    ASSERT_EQ(infos.size(), 6u) << "every task once: two run, four cancelled";
    size_t cancelled = 0;
    for (const auto& info : infos) {
        if (info.errorMessage.empty()) {
            EXPECT_LT(info.frame, 2) << "only the two tasks taken before the stop ran";
        } else {
            ++cancelled;
            EXPECT_GE(info.frame, 2);
            EXPECT_NE(info.errorMessage.find("before this frame could run; it was cancelled"),
                      std::string::npos)
                << info.errorMessage;
        }
    }
    EXPECT_EQ(cancelled, 4u);
    EXPECT_EQ(token.use_count(), 1) << "the queued tasks were released";
    EXPECT_EQ(cleanups, (std::vector<int>{1, 1}));
}

// The name of the calling thread.
std::string threadName() {
    // Linux limits thread names to 15 characters and a terminator, and both names expected in this
    // test are exactly 15 long. The zeroed buffer gives an empty string should the call fail.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

struct ServingCase {
    const char* name;
    std::string deviceType;
    uint64_t mask;
    /// Empty when a unit takes the task; otherwise the report's message line.
    std::string report;
};

// GoogleTest finds this function by its name and parameter types and uses it to show the case in
// failure reports, instead of printing the object's raw bytes.
void PrintTo(const ServingCase& servingCase, std::ostream* out) {
    *out << servingCase.name;
}

// The unit list mirrors the runtime built in the test below and must change with it. EMPTY is
// absent because it has no units.
const std::string kUnitsPresent =
    "with device mask %s, and the units present are METIS 0-1, WIDE 0-63. Device types match "
    "case-sensitively; bit k of the mask selects units k, k+64, ...";

std::string noUnitReport(const std::string& deviceType, const std::string& mask) {
    std::string tail = kUnitsPresent;
    // Swaps the two characters of the placeholder for the mask, which the caller passes as already
    // formatted text: mask 0xFC is expected as 0x00000000000000fc, with all 16 digits.
    tail.replace(tail.find("%s"), 2, mask);
    return std::string(TestRuntime::errorPrefix) +
           "No device unit can take this frame: it asks for device type \"" + deviceType + "\" " +
           tail;
}

class FrameNoUnitServes : public ::testing::TestWithParam<ServingCase> {};

// Served frames come from a handler with its dispatch stamp; frames no unit can ever take come
// back once, at once, from the delivery thread, with the report and without a stamp.
TEST_P(FrameNoUnitServes, IsCalledBackOnceWithTheReportOnAPluginThread) {
    const ServingCase& c = GetParam();
    // Holds what the callback saw on its own thread. It travels to the test thread through a
    // promise, so the checks are made there.
    struct Call {
        std::string thread;
        std::thread::id id;
        bool afterSubmission = false;
        QV::RuntimeAgentIf::TaskInfo info;
        bool hadOutputs = false;
    };
    std::promise<void> submitted;
    std::shared_future<void> submissionDone = submitted.get_future().share();
    std::promise<Call> called;
    std::atomic<int> calls{0};
    // Two units leave the higher mask bits without a taker, the zero count gives a known type
    // without units, and 64 units give even bit 63 an owner.
    TestRuntime runtime({{"RT", "METIS", 2, 0}, {"RT", "EMPTY", 0, 0}, {"RT", "WIDE", 64, 0}},
                        [](const std::string& name, uint64_t index) {
                            return std::make_shared<TestHandler>(
                                name, index,
                                [](TestHandler&, TaskPointer task) { completeTask(*task); });
                        });
    TaskPointer task = makeTask(TaskFields{"model", 7, 2, c.deviceType, c.mask, 8});
    // One output goes in, so an empty container in the callback shows that a refused frame does
    // not get its outputs back.
    task->outputs.tensors.resize(1);
    task->callback = [&](QV::RuntimeAgentIf::TensorContainer&& outputs,
                         QV::RuntimeAgentIf::TaskInfo&& info) {
        // Inside the host's forwardAsync this would wait for the hang limit and fail.
        const bool after = submissionDone.wait_for(QVTest::hangLimit) == std::future_status::ready;
        // Only the first call fulfils the promise, since setting it twice would throw. Further
        // calls are merely counted and fail the check after shutdown.
        if (calls.fetch_add(1, std::memory_order_acq_rel) == 0) {
            called.set_value(Call{threadName(), std::this_thread::get_id(), after, std::move(info),
                                  !outputs.tensors.empty()});
        }
    };
    runtime.forwardAsync(std::move(task));
    // Set only after forwardAsync has returned, so the callback can tell whether it runs outside
    // the submitting call.
    submitted.set_value();
    std::future<Call> result = called.get_future();
    Call call = QVTest::collect(result);
    // Shut down before the count is read, so that a second callback arriving late is still
    // counted.
    runtime.terminate();
    EXPECT_EQ(calls.load(std::memory_order_acquire), 1);
    EXPECT_TRUE(call.afterSubmission);
    EXPECT_NE(call.id, std::this_thread::get_id());
    EXPECT_EQ(call.info.frame, 7);
    EXPECT_EQ(call.info.job, 2);
    // An empty report marks a case that a unit serves. Such a frame must come from a handler's
    // thread, with its outputs and the dispatch stamp.
    if (c.report.empty()) {
        EXPECT_EQ(call.thread, "QVDeviceHandler");
        EXPECT_EQ(call.info.errorMessage, "");
        EXPECT_TRUE(call.hadOutputs);
        EXPECT_TRUE(call.info.details.contains("CoreInferenceDuration_ms"));
        return;
    }
    EXPECT_EQ(call.thread, "QVUnservedFrame");
    EXPECT_FALSE(call.hadOutputs) << "the container is empty";
    EXPECT_FALSE(call.info.details.contains("CoreInferenceDuration_ms")) << "never dispatched";
    const std::vector<std::string> lines = linesOf(call.info.errorMessage);
    // The report has three lines: the title of the error, the message and the source position. The
    // count is asserted because all three are indexed below.
    ASSERT_EQ(lines.size(), 3u) << call.info.errorMessage;
    EXPECT_EQ(lines[0], "[ERROR]Device not found");
    EXPECT_EQ(lines[1], c.report);
    EXPECT_EQ(lines[2].rfind("qv_async_runtime_base.cpp: ", 0), 0u) << lines[2];
}

// Mask 0xFF00000000000002 is served because bit 1 selects unit 1 and the extra bits do no harm.
// Mask 0xFC has bits 2 to 7, which match neither of the METIS units 0 and 1. The last argument
// turns the case name into the test name, so names may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameNoUnitServes,
    ::testing::Values(
        ServingCase{"served_by_unit_1", "METIS", 0x2, ""},
        ServingCase{"served_with_extra_bits", "METIS", 0xFF00000000000002, ""},
        ServingCase{"served_by_the_last_bit", "WIDE", uint64_t{1} << 63, ""},
        ServingCase{"default_type", "CPU", ~uint64_t{0}, noUnitReport("CPU", "0xffffffffffffffff")},
        ServingCase{"wrong_case", "metis", ~uint64_t{0},
                    noUnitReport("metis", "0xffffffffffffffff")},
        ServingCase{"mask_beyond_the_units", "METIS", 0xFC,
                    noUnitReport("METIS", "0x00000000000000fc")},
        ServingCase{"mask_zero", "WIDE", 0, noUnitReport("WIDE", "0x0000000000000000")},
        ServingCase{"type_without_units", "EMPTY", ~uint64_t{0},
                    noUnitReport("EMPTY", "0xffffffffffffffff")}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(RuntimeWorkers, WithoutDevicesEveryFrameIsReportedNamingThatNoUnitExists) {
    CallbackCounter counter;
    {
        // The empty factory is acceptable because without device types there is no unit to create
        // a handler for.
        TestRuntime runtime({}, {});
        for (int32_t frame = 0; frame < 3; ++frame) {
            runtime.forwardAsync(taskFor("METIS", 1, frame, counter));
        }
        // All three reports must arrive while the runtime is still alive; a frame nobody can serve
        // does not wait for shutdown.
        ASSERT_TRUE(eventually([&] { return counter.count() == 3; }));
        EXPECT_EQ(runtime.queue().size(), 0u);
    }
    std::vector<int> seen(3, 0);
    for (const auto& info : counter.received()) {
        ++seen[static_cast<size_t>(info.frame)];
        const std::vector<std::string> lines = linesOf(info.errorMessage);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1], std::string(TestRuntime::errorPrefix) +
                                "No device unit can take this frame: it asks for device type "
                                "\"METIS\" with device mask 0x0000000000000001, and no device "
                                "unit is present (the runtime found no device). Device types "
                                "match case-sensitively; bit k of the mask selects units k, "
                                "k+64, ...");
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 1, 1}));
}

// Frames handed to the delivery thread before shutdown closes it are all called back, once;
// frames submitted after the close are dropped like frames for a stopped queue.
TEST(RuntimeWorkers, ShutdownDeliversEveryFrameAlreadyRefusedAndDropsLaterOnes) {
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::latch firstHeld(1);
    std::mutex mutex;
    std::vector<int> calls;  // per frame; guarded by `mutex`
    // Declared after everything its callbacks refer to, so it is destroyed before them.
    auto runtime = std::make_unique<TestRuntime>(TestRuntime::RuntimeDeviceTypeVector{}, nullptr);
    const auto submit = [&](int32_t frame) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            // The element must exist before the frame is submitted, because the callback indexes
            // it by frame number. Frames therefore have to be submitted in the order 0, 1, 2 and
            // so on. The lock is needed because growing the vector can move the elements another
            // thread is counting.
            calls.push_back(0);
        }
        TaskPointer task = makeTask(TaskFields{"model", frame, 0, "CPU", 1, 8});
        task->callback = [&, frame](QV::RuntimeAgentIf::TensorContainer&&,
                                    QV::RuntimeAgentIf::TaskInfo&&) {
            // Frame 0 blocks the delivery thread before the mutex is taken. Waiting with the mutex
            // held would also block the next submission.
            if (frame == 0) {
                firstHeld.count_down();
                opened.wait();
            }
            std::lock_guard<std::mutex> guard(mutex);
            ++calls[static_cast<size_t>(frame)];
        };
        // While frame 0 is held, a refused frame stays alive in the delivery's backlog. A weak
        // pointer that has expired by the time forwardAsync returns therefore means that nobody
        // kept the task.
        std::weak_ptr<QV::AsyncTask> watch = task;
        runtime->forwardAsync(std::move(task));
        return watch.expired();  // dropped without a callback
    };
    submit(0);
    firstHeld.wait();
    // Shutdown runs on a thread of its own because it cannot finish while frame 0 is held. It
    // starts only after frame 0 is known to be in its callback.
    std::future<void> shutdown = std::async(std::launch::async, [&] { runtime->terminate(); });
    // Every frame refused before the close waits behind frame 0; the first one dropped shows
    // that the delivery is closed while frames are still pending.
    int32_t frame = 1;
    ASSERT_TRUE(eventually([&] { return submit(frame++); }));
    // The counter was advanced after the last submission: if frame 5 was the one dropped, it now
    // stands at 6.
    const int32_t dropped = frame - 1;
    // Must come before the shutdown is collected, which would otherwise wait for a delivery that
    // cannot go on.
    gate.set_value();
    QVTest::collect(shutdown);
    std::lock_guard<std::mutex> guard(mutex);
    for (int32_t i = 0; i < static_cast<int32_t>(calls.size()); ++i) {
        EXPECT_EQ(calls[static_cast<size_t>(i)], i == dropped ? 0 : 1) << "frame " << i;
    }
    EXPECT_GE(dropped, 1);
}

TEST(RuntimeWorkers, FailedStartCollectsTheWorkersAlreadyRunning) {
    std::mutex mutex;
    int cleanups = 0;
    const auto factory = [&](const std::string& name,
                             uint64_t index) -> std::shared_ptr<QV::DeviceHandlerBase> {
        // Units 0 and 1 are already running when the third creation fails, so unit 3 is not asked
        // for.
        if (index == 2) {
            throw std::runtime_error("unit 2 missing");
        }
        return std::make_shared<TestHandler>(
            name, index, [](TestHandler&, TaskPointer) {},
            [&](TestHandler&) {
                std::lock_guard<std::mutex> guard(mutex);
                ++cleanups;
            });
    };
    // The factory's exception has to come out of the constructor. The bounded run makes a start-up
    // that hangs fail the test.
    EXPECT_THROW(QVTest::runBounded([&] {
                     TestRuntime runtime({{"RT", "METIS", 4, 0}}, factory);
                 }),
                 std::runtime_error);
    // Each of the two started workers ends through its clean-up. The plain read is sound only
    // because the failed constructor has ended both threads by now.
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
            // The host number is captured by value, since the loop changes its variable while the
            // threads run.
            threads.push_back(std::async(std::launch::async, [&, host] {
                for (int32_t i = 0; i < perHost; ++i) {
                    // Frame numbers do not overlap between hosts: host 2 with i = 5 submits 2 *
                    // 200 + 5 = 405. The 800 numbers can therefore be tallied one by one.
                    runtime.forwardAsync(
                        taskFor("METIS", ~uint64_t{0}, host * perHost + i, counter));
                }
            }));
        }
        // Collected first so that all submissions are complete and an exception in a host thread
        // surfaces here.
        for (auto& thread : threads) {
            QVTest::collect(thread);
        }
        ASSERT_TRUE(eventually([&] { return counter.count() == hosts * perHost; }));
    }
    std::vector<int> seen(hosts * perHost, 0);
    for (const auto& info : counter.received()) {
        ++seen[static_cast<size_t>(info.frame)];
    }
    EXPECT_EQ(seen, std::vector<int>(hosts * perHost, 1));
}

}  // namespace
