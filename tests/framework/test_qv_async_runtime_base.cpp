// The runtime core without workers: device-type lookup, device control, the default agent and
// the numbering and keeping of submitted tasks.

#include "framework_test_support.h"

#include "qv_error_handling.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using QVTest::linesOf;
using QVTest::TestRuntime;

// The first entry is passed over because its device name is CPU. Of the two METIS entries the
// earlier one wins, so the count is 4 and not 8.
TEST(RuntimeDeviceTypeVector, FindReturnsACopyOfTheFirstExactMatch) {
    const QV::AsyncRuntimeBase::RuntimeDeviceTypeVector types{
        {"OTHER", "CPU", 1, 0}, {"AXELERA", "METIS", 4, 0}, {"SECOND", "METIS", 8, 1}};
    const QV::RuntimeDeviceType found = types.find("METIS");
    EXPECT_EQ(found.runtimeName, "AXELERA");
    EXPECT_EQ(found.deviceName, "METIS");
    EXPECT_EQ(found.count, 4);
    EXPECT_EQ(found.flags, 0u);
}

TEST(RuntimeDeviceTypeVector, FindReportsAnUnknownNameCaseSensitively) {
    const QV::AsyncRuntimeBase::RuntimeDeviceTypeVector types{{"AXELERA", "METIS", 4, 0}};
    try {
        types.find("metis");
        // Reached only when the lookup returns normally. FAIL records the failure and leaves the
        // test, so the catch block below is not involved.
        FAIL() << "no error raised";
    } catch (const QV::QVException& error) {
        EXPECT_EQ(error.id, QV::QVErrorID::ErrBadParameter);
        EXPECT_EQ(error.type, QV::ErrorType::Error);
        const std::vector<std::string> lines = linesOf(error.what());
        // Stops the test before the second line is read from a report that has only one. The
        // message itself stands on that second line, below the general title.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1], "Unrecognized device type metis");
    }
}

TEST(AsyncRuntimeBase, DeviceControlAnswersNullToAnyRequest) {
    TestRuntime runtime;
    EXPECT_TRUE(runtime.deviceCtrl(nlohmann::json::object()).is_null());
    EXPECT_TRUE(runtime.deviceCtrl(nlohmann::json::parse(R"({"reset": [1, 2]})")).is_null());
}

TEST(AsyncRuntimeBase, SubmittedTasksAreNumberedInSubmissionOrder) {
    TestRuntime runtime;
    std::vector<std::shared_ptr<QV::AsyncTask>> tasks;
    for (int i = 0; i < 3; ++i) {
        tasks.push_back(std::make_shared<QV::AsyncTask>());
        // A value no submission here would assign, to show that forwardAsync overwrites whatever
        // id the task brings and counts from 0.
        tasks.back()->taskId = 1000;
        // The test keeps its own pointer to each task so that it can read the id afterwards. No
        // worker runs here, so all three stay queued.
        runtime.forwardAsync(tasks.back());
    }
    EXPECT_EQ(tasks[0]->taskId, 0u);
    EXPECT_EQ(tasks[1]->taskId, 1u);
    EXPECT_EQ(tasks[2]->taskId, 2u);
    EXPECT_EQ(runtime.queue().size(), 3u);
}

TEST(AsyncRuntimeBase, NullTaskIsDropped) {
    TestRuntime runtime;
    runtime.forwardAsync(nullptr);
    EXPECT_EQ(runtime.queue().size(), 0u);
}

/// The report a task still queued when its runtime goes carries, after its first line.
const char* const kCancelled =
    "Test runtime error: The runtime was released (cleanupPlugin, or the plug-in was unloaded) "
    "before this frame could run; it was cancelled\n";

// Until `initialize` has published the device types nothing is known to be unservable: the
// tasks stay queued, and are called back cancelled when the runtime goes.
TEST(AsyncRuntimeBase, TasksForARuntimeNotYetInitialisedAreCancelledWhenItGoes) {
    // Each callback captures a copy, so the use count shows how many callbacks are still alive.
    auto token = std::make_shared<int>(0);
    std::vector<std::string> errors;
    {
        TestRuntime runtime;
        for (int i = 0; i < 3; ++i) {
            auto task = std::make_shared<QV::AsyncTask>();
            task->callback = [token, &errors](QV::RuntimeAgentIf::TensorContainer&& outputs,
                                              QV::RuntimeAgentIf::TaskInfo&& info) {
                EXPECT_TRUE(outputs.tensors.empty());
                errors.push_back(info.errorMessage);
            };
            runtime.forwardAsync(std::move(task));
        }
        EXPECT_EQ(runtime.queue().size(), 3u);
        // One reference is held here and one by each of the three queued callbacks: 1 + 3 = 4.
        // After the runtime is gone the count must be back at 1.
        EXPECT_EQ(token.use_count(), 4);
        EXPECT_TRUE(errors.empty());
    }
    ASSERT_EQ(errors.size(), 3u);
    for (const std::string& error : errors) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // check; more text, such as a source position, may follow.
        EXPECT_EQ(error.rfind(std::string("[ERROR]Operation failed\n") + kCancelled, 0), 0u)
            << error;
    }
    EXPECT_EQ(token.use_count(), 1) << "the tasks were released";
}

TEST(AsyncRuntimeBase, TaskForAStoppedQueueIsCancelled) {
    std::vector<std::string> errors;
    {
        // Not initialised: every task may be served, so only the stop keeps this one out.
        TestRuntime runtime;
        // Stopped before the submission, so the queue refuses the task and its size stays 0.
        runtime.queue().stop();
        auto task = std::make_shared<QV::AsyncTask>();
        task->taskId = 42;
        task->callback = [&errors](QV::RuntimeAgentIf::TensorContainer&&,
                                   QV::RuntimeAgentIf::TaskInfo&& info) {
            errors.push_back(info.errorMessage);
        };
        runtime.forwardAsync(std::move(task));
        EXPECT_EQ(runtime.queue().size(), 0u);
    }
    // Looked at only after the runtime is gone, so the test does not fix the moment at which the
    // cancelled callback comes.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(kCancelled), std::string::npos) << errors[0];
}

TEST(AsyncRuntimeBase, DefaultAgentSubmitsToItsRuntime) {
    TestRuntime runtime;
    // Creating the agent must work although no such file exists; the failure shows only in
    // Configure.
    std::unique_ptr<QV::RuntimeAgentIf> agent(runtime.asyncAgentInstanceCreate("no/such/model"));
    ASSERT_NE(dynamic_cast<QV::AsyncRuntimeAgent*>(agent.get()), nullptr);
    EXPECT_THROW(agent->Configure(QV::ModelParamsReadAccess()), QV::QVException);
    // Runs on the thread that just saw Configure throw, so this call would hang if a failed
    // configuration left submitters waiting. The task still goes out and carries the model path.
    agent->forwardAsync({}, {}, QV::ModelParamsReadAccess(), {});
    const auto tasks = runtime.submittedTasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]->modelPath, "no/such/model");
}

}  // namespace
