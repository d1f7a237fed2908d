// The framework agent between threads: frames submitted before configuration wait for it, and
// frames in flight outlive their agent.

#include "framework_test_support.h"

#include "qv_file_utilities.h"

#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using QV::RuntimeAgentIf;
using QVTest::collect;
using QVTest::completeTask;
using QVTest::eventually;
using QVTest::TestHandler;
using QVTest::TestRuntime;
using TaskPointer = std::shared_ptr<QV::AsyncTask>;

// The folder string and the name are joined without a separator, so the folder has to bring its
// own trailing one. The file name is fixed, so tests that share a data folder also share this
// file.
std::string writeModelFile(const std::string& content) {
    const std::string path = QV::FileHelper::appdata_qv_dir() + "model.bin";
    QVTest::writeFile(path, content);
    return path;
}

TEST(AgentThreads, ForwardAsyncBeforeConfigureWaitsForIt) {
    TestRuntime runtime;
    QV::AsyncRuntimeAgent agent(writeModelFile("BYTES"), &runtime);
    // Zero means the thread has not started yet; no real thread id is 0, so the poll below cannot
    // mistake it for one.
    std::atomic<pid_t> submitter{0};
    // The launch policy matters: a deferred call would not start until the future was waited on,
    // and the poll would never see a thread id.
    auto submission = std::async(std::launch::async, [&] {
        submitter.store(gettid(), std::memory_order_release);
        agent.forwardAsync({}, {}, QV::ModelParamsReadAccess(), {});
    });
    // Asleep inside forwardAsync: the only place it can sleep is the wait for configuration.
    ASSERT_TRUE(eventually([&] {
        const pid_t tid = submitter.load(std::memory_order_acquire);
        return tid != 0 && QVTest::threadState(tid) == 'S';
    }));
    // The call has not returned and no task has reached the runtime, so the wait comes before the
    // task is handed on.
    EXPECT_TRUE(QVTest::running(submission));
    EXPECT_TRUE(runtime.submittedTasks().empty());

    agent.Configure(QV::ModelParamsReadAccess());
    collect(submission);
    const auto tasks = runtime.submittedTasks();
    ASSERT_EQ(tasks.size(), 1u);
    ASSERT_TRUE(tasks[0]->modelData);
    EXPECT_EQ(std::string(tasks[0]->modelData->begin(), tasks[0]->modelData->end()), "BYTES");
}

TEST(AgentThreads, FramesInFlightOutliveTheirAgent) {
    constexpr int32_t frames = 6;
    // A single count holds both handlers. Once it is at zero, later waits return at once, so the
    // four queued frames pass straight through.
    std::latch release(1);
    // The latch, mutex, vectors and counter stand outside the inner scope because handlers and
    // callbacks refer to them; the runtime is destroyed first.
    std::mutex mutex;
    std::vector<RuntimeAgentIf::TaskInfo> received;
    std::vector<std::thread::id> callbackThreads;
    std::atomic<int> held{0};
    {
        TestRuntime runtime({{"RT", "METIS", 2, 0}}, [&](const std::string& name, uint64_t index) {
            return std::make_shared<TestHandler>(name, index, [&](TestHandler&, TaskPointer task) {
                held.fetch_add(1, std::memory_order_relaxed);
                release.wait();
                // What the agent gave the task is still there.
                EXPECT_EQ(std::string(task->modelData->begin(), task->modelData->end()), "M");
                EXPECT_EQ((*task->modelParams->document)["DEVICE"][0]["DeviceType"], "METIS");
                EXPECT_EQ(task->inputs.size(), 1u);
                completeTask(*task);
            });
        });
        std::unique_ptr<RuntimeAgentIf> agent(
            runtime.asyncAgentInstanceCreate(writeModelFile("M")));
        agent->Configure(QV::ModelParamsReadAccess());
        const std::thread::id submittingThread = std::this_thread::get_id();
        for (int32_t frame = 0; frame < frames; ++frame) {
            // This object dies at the end of each iteration, while the queued frames are handled
            // after the loop. The handler's read of the document therefore also covers its
            // lifetime.
            const nlohmann::json params = {{"DEVICE", {{{"DeviceType", "METIS"}}}}};
            QV::BasicTensorVector inputs(1);
            inputs[0].alloc<uint8_t>(0, "in", {4}, {});
            RuntimeAgentIf::TaskInfo info;
            info.frame = frame;
            agent->forwardAsync(
                std::move(inputs), std::move(info), QV::ModelParamsReadAccess(&params),
                [&](RuntimeAgentIf::TensorContainer&&, RuntimeAgentIf::TaskInfo&& done) {
                    std::lock_guard<std::mutex> guard(mutex);
                    received.push_back(std::move(done));
                    callbackThreads.push_back(std::this_thread::get_id());
                });
        }
        // Both handlers hold a frame, the rest are queued; then the agent goes.
        ASSERT_TRUE(eventually([&] { return held.load(std::memory_order_relaxed) == 2; }));
        agent.reset();
        release.count_down();
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> guard(mutex);
            return received.size() == frames;
        }));
        // Each callback fills both vectors under one lock, so six received frames mean that six
        // thread ids are in as well and can be read here without locking.
        for (const std::thread::id& id : callbackThreads) {
            EXPECT_NE(id, submittingThread);
        }
    }
    // A tally per frame finds lost and doubled frames alike, whatever order the two handlers
    // finished in.
    std::vector<int> seen(frames, 0);
    for (const auto& info : received) {
        ++seen[static_cast<size_t>(info.frame)];
        EXPECT_TRUE(info.errorMessage.empty());
    }
    EXPECT_EQ(seen, std::vector<int>(frames, 1));
}

}  // namespace
