// The framework agent on one thread: configuration from the model file, the device parameters
// read from section "DEVICE", what a submitted task holds and what the caller keeps.

#include "framework_test_support.h"

#include "qv_error_handling.h"
#include "qv_file_utilities.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Agent = QV::AsyncRuntimeAgent;
using QV::RuntimeAgentIf;
using QVTest::TestRuntime;

// The mask with all 64 bits set, which the cases below expect whenever the parameters give no
// DeviceMask.
constexpr uint64_t allOnes = std::numeric_limits<uint64_t>::max();

// The name is appended to the folder as plain text, so the folder string must bring its own
// trailing separator. Writing a name a second time replaces the earlier content, which
// ALaterConfigureServesOnlyLaterTasks relies on. Throws when the file cannot be written.
std::string writeModelFile(const std::string& name, const std::string& content) {
    const std::string path = QV::FileHelper::appdata_qv_dir() + name;
    QVTest::writeFile(path, content);
    return path;
}

// The second read overwrites the first, so "a\nb\nc" gives "b". It serves error texts of which
// only the second line is compared.
std::string secondLine(const std::string& text) {
    std::istringstream stream(text);
    std::string line;
    std::getline(stream, line);
    std::getline(stream, line);
    return line;
}

// Each call allocates a fresh buffer, so a test can note its data pointer and later tell a moved
// tensor from a copied one.
QV::BasicTensorVector oneTensor() {
    QV::BasicTensorVector tensors(1);
    tensors[0].alloc<uint8_t>(3, "input", {1, 2, 2, 3}, {});
    return tensors;
}

/// A configured agent on a runtime without devices: every task stays in the queue.
class AgentFixture : public ::testing::Test {
  protected:
    // The file has to exist before Configure, which reads it, and Configure has to come before the
    // first submission, because a task carries the bytes read there.
    void SetUp() override {
        modelPath = writeModelFile("model.bin", "MODEL");
        agent = std::make_unique<Agent>(modelPath, &runtime);
        agent->Configure(QV::ModelParamsReadAccess());
    }

    // The runtime records a task inside the agent's call, on this same thread, so the last
    // recorded entry is the one just submitted. Returns null when nothing was recorded; an
    // exception from the agent passes through to the test.
    std::shared_ptr<QV::AsyncTask> submit(const nlohmann::json& params) {
        agent->forwardAsync(oneTensor(), RuntimeAgentIf::TaskInfo{},
                            QV::ModelParamsReadAccess(&params), {});
        const auto tasks = runtime.submittedTasks();
        return tasks.empty() ? nullptr : tasks.back();
    }

    // Declared before the agent, and so destroyed after it: the agent is given a plain pointer to
    // this runtime.
    TestRuntime runtime;
    std::string modelPath;
    // Held by pointer because the agent can only be built in SetUp, once the model path is known.
    std::unique_ptr<Agent> agent;
};

// One row holds the parameters as JSON text and the three task fields that must come out of them.
struct DeviceParamsCase {
    // Also becomes part of the generated test's name, so it must be unique within the suite and
    // use only letters, digits and underscores.
    const char* name;
    const char* params;
    const char* deviceType;
    uint64_t deviceMask;
    uint64_t eagerBatchSize;
};

// Parameters are shown by name in failure reports.
void PrintTo(const DeviceParamsCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class DeviceParams : public AgentFixture, public ::testing::WithParamInterface<DeviceParamsCase> {};

// SetUp runs anew for each row, so a row's task never meets one from another row. The task pointer
// is asserted first because the comparisons dereference it.
TEST_P(DeviceParams, AreReadFromTheFirstDeviceElement) {
    const DeviceParamsCase& entry = GetParam();
    const auto task = submit(nlohmann::json::parse(entry.params));
    ASSERT_TRUE(task);
    EXPECT_EQ(task->deviceType, entry.deviceType);
    EXPECT_EQ(task->deviceMask, entry.deviceMask);
    EXPECT_EQ(task->eagerBatchSize, entry.eagerBatchSize);
}

// A field missing from element 0 falls back on its own to CPU, all ones or 8. In only_element_0
// the batch size 3 stands in element 1, so 8 is still expected. A batch size above 80 is cut to
// 80, so 200 gives 80 while 80 and 0 pass unchanged; 3.7 loses its fraction and gives 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceParams,
    ::testing::Values(
        DeviceParamsCase{"no_device_section", R"({"OTHER": [{"DeviceType": "METIS"}]})", "CPU",
                         allOnes, 8},
        DeviceParamsCase{"not_an_object", "null", "CPU", allOnes, 8},
        DeviceParamsCase{"empty_section", R"({"DEVICE": []})", "CPU", allOnes, 8},
        DeviceParamsCase{"element_not_object", R"({"DEVICE": [7]})", "CPU", allOnes, 8},
        DeviceParamsCase{"top_level_keys_ignored", R"({"DeviceType": "METIS", "DEVICE": [{}]})",
                         "CPU", allOnes, 8},
        DeviceParamsCase{"metis_unit_0",
                         R"({"DEVICE": [{"DeviceType": "METIS", "DeviceMask": 1}]})", "METIS", 1,
                         8},
        DeviceParamsCase{"only_element_0",
                         R"({"DEVICE": [{}, {"DeviceType": "METIS", "EagerBatchSize": 3}]})", "CPU",
                         allOnes, 8},
        DeviceParamsCase{"batch_80_kept", R"({"DEVICE": [{"EagerBatchSize": 80}]})", "CPU", allOnes,
                         80},
        DeviceParamsCase{"batch_200_capped", R"({"DEVICE": [{"EagerBatchSize": 200}]})", "CPU",
                         allOnes, 80},
        DeviceParamsCase{"batch_0_kept", R"({"DEVICE": [{"EagerBatchSize": 0}]})", "CPU", allOnes,
                         0},
        DeviceParamsCase{"batch_float_converted", R"({"DEVICE": [{"EagerBatchSize": 3.7}]})", "CPU",
                         allOnes, 3},
        DeviceParamsCase{"mask_full_width", R"({"DEVICE": [{"DeviceMask": 18446744073709551615}]})",
                         "CPU", allOnes, 8}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The expected text is compared in full, so these rows also pin the JSON library's wording and its
// error number.
struct WrongTypeCase {
    const char* name;
    const char* params;
    const char* what;
};

// Parameters are shown by name in failure reports.
void PrintTo(const WrongTypeCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class WrongParamType : public AgentFixture, public ::testing::WithParamInterface<WrongTypeCase> {};

// The parameters must be read before anything is taken from the caller. std::move only permits a
// move, so if the agent throws first, the tensors and the info must still be whole and nothing may
// have reached the runtime.
TEST_P(WrongParamType, RaisesTheTypeErrorAndTakesNothing) {
    const nlohmann::json params = nlohmann::json::parse(GetParam().params);
    QV::BasicTensorVector inputs = oneTensor();
    // Noted before the call so that the later comparison proves the caller still holds the same
    // buffer, not an equal copy.
    void* const inputData = inputs[0].data;
    RuntimeAgentIf::TaskInfo info;
    info.frame = 4;
    info.details = {{"kept", true}};
    info.errorMessage = "kept";
    int calls = 0;
    RuntimeAgentIf::CompletionCallback callback = [&calls](RuntimeAgentIf::TensorContainer&&,
                                                           RuntimeAgentIf::TaskInfo&&) { ++calls; };
    try {
        agent->forwardAsync(std::move(inputs), std::move(info), QV::ModelParamsReadAccess(&params),
                            callback);
        // Returns from the test rather than throwing, so the handler below does not catch it. An
        // exception of another type is not caught here either and fails the test.
        FAIL() << "no error raised";
    } catch (const nlohmann::json::type_error& error) {
        EXPECT_STREQ(error.what(), GetParam().what);
    }
    EXPECT_EQ(runtime.queue().size(), 0u);
    EXPECT_TRUE(runtime.submittedTasks().empty());
    // Asserted before indexing, since a vector that had been moved from would be empty.
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].data, inputData);
    EXPECT_EQ(info.details, (nlohmann::json{{"kept", true}}));
    EXPECT_EQ(info.errorMessage, "kept");
    EXPECT_TRUE(callback);
    EXPECT_EQ(calls, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WrongParamType,
    ::testing::Values(
        WrongTypeCase{"type_as_number", R"({"DEVICE": [{"DeviceType": 5}]})",
                      "[json.exception.type_error.302] type must be string, but is number"},
        WrongTypeCase{"mask_as_string", R"({"DEVICE": [{"DeviceMask": "1"}]})",
                      "[json.exception.type_error.302] type must be number, but is string"},
        // The library converts floating-point numbers to unsigned 64-bit, but not booleans.
        WrongTypeCase{"mask_as_bool", R"({"DEVICE": [{"DeviceMask": true}]})",
                      "[json.exception.type_error.302] type must be number, but is boolean"},
        WrongTypeCase{"batch_as_null", R"({"DEVICE": [{"EagerBatchSize": null}]})",
                      "[json.exception.type_error.302] type must be number, but is null"},
        WrongTypeCase{"batch_as_array", R"({"DEVICE": [{"EagerBatchSize": [8]}]})",
                      "[json.exception.type_error.302] type must be number, but is array"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Follows one submission field by field: tensors, details and callback go to the task, the
// parameters are copied, and the error text is dropped.
TEST_F(AgentFixture, TaskTakesOverTheFrameAndCopiesTheParameters) {
    nlohmann::json params = {{"DEVICE", {{{"DeviceType", "METIS"}}}}, {"extra", 1}};
    QV::BasicTensorVector inputs = oneTensor();
    void* const inputData = inputs[0].data;
    RuntimeAgentIf::TaskInfo info;
    info.frame = 7;
    info.job = 3;
    // Uses the upper 32 bits too, so a narrowing on the way to the task would show.
    info.opaque = 0xfeedfacecafebeefu;
    info.details = {{"host", "figure"}};
    info.errorMessage = "carried";
    int calls = 0;
    agent->forwardAsync(
        std::move(inputs), std::move(info), QV::ModelParamsReadAccess(&params),
        [&calls](RuntimeAgentIf::TensorContainer&&, RuntimeAgentIf::TaskInfo&&) { ++calls; });
    // Changed after the submission and before the task is inspected: a task that still pointed at
    // this document would show 2 instead of 1.
    params["extra"] = 2;

    const auto tasks = runtime.submittedTasks();
    ASSERT_EQ(tasks.size(), 1u);
    const QV::AsyncTask& task = *tasks[0];
    EXPECT_EQ(task.taskId, 0u);
    EXPECT_EQ(task.modelPath, modelPath);
    ASSERT_TRUE(task.modelData);
    EXPECT_EQ(std::string(task.modelData->begin(), task.modelData->end()), "MODEL");
    ASSERT_TRUE(task.modelParams);
    // The view must point into the task's own copy, since the host's document may change or be
    // gone by the time the task is processed.
    ASSERT_EQ(task.modelParams->document, &task.modelParams->ownDocument);
    EXPECT_EQ((*task.modelParams->document)["extra"], 1) << "the task keeps its own copy";
    ASSERT_EQ(task.inputs.size(), 1u);
    EXPECT_EQ(task.inputs[0].data, inputData);
    EXPECT_EQ(task.info.frame, 7);
    EXPECT_EQ(task.info.job, 3);
    EXPECT_EQ(task.info.opaque, 0xfeedfacecafebeefu);
    EXPECT_EQ(task.info.details, (nlohmann::json{{"host", "figure"}}));
    EXPECT_EQ(task.info.errorMessage, "")
        << "a failure text the host left in its record is not the frame's";
    // Reading the moved-from object is intended here: the JSON library leaves a moved-from value
    // null.
    EXPECT_TRUE(info.details.is_null()) << "the caller's details were moved";
    EXPECT_TRUE(inputs.empty());
    ASSERT_TRUE(task.callback);
    // Calling through the task shows that it holds the very function passed in, as the counter
    // goes from 0 to 1.
    task.callback({}, {});
    EXPECT_EQ(calls, 1);
}

TEST_F(AgentFixture, EachTaskKeepsExactlyTheParametersItWasSubmittedWith) {
    // Neighbours differ only in what the library's == overlooks (1 and 1.0, 0.0 and -0.0) or in
    // one nested value; repeats come back to an earlier document.
    const std::vector<std::string> documents{
        R"({"DEVICE": [{"DeviceType": "METIS"}], "scale": 1})",
        R"({"DEVICE": [{"DeviceType": "METIS"}], "scale": 1})",
        R"({"DEVICE": [{"DeviceType": "METIS"}], "scale": 1.0})",
        R"({"DEVICE": [{"DeviceType": "METIS"}], "scale": -0.0})",
        R"({"DEVICE": [{"DeviceType": "METIS"}], "scale": 0.0})",
        R"({"DEVICE": [{"DeviceType": "METIS", "DeviceMask": 3}], "scale": 0.0})",
        R"({"DEVICE": [{"DeviceType": "METIS", "DeviceMask": 3}], "scale": [0.0]})",
        R"({"DEVICE": [{"DeviceType": "METIS"}], "scale": 1})",
        R"(null)",
        R"({})",
        R"({})",
    };
    // The same object is reused for each submission, so its address stays equal while its content
    // changes; a task identified with its parameters by address alone would end up with the wrong
    // ones.
    nlohmann::json params;
    for (const std::string& text : documents) {
        params = nlohmann::json::parse(text);
        submit(params);
    }
    // The host's own document changes after the last submission: no task may see it.
    params["scale"] = 2;
    const auto tasks = runtime.submittedTasks();
    ASSERT_EQ(tasks.size(), documents.size());
    for (size_t i = 0; i < documents.size(); ++i) {
        ASSERT_TRUE(tasks[i]->modelParams);
        ASSERT_EQ(tasks[i]->modelParams->document, &tasks[i]->modelParams->ownDocument);
        // Compares the printed text because == treats 1 and 1.0, or 0.0 and -0.0, as equal, while
        // dump writes them differently.
        EXPECT_EQ(tasks[i]->modelParams->document->dump(),
                  nlohmann::json::parse(documents[i]).dump())
            << "task " << i;
    }
}

// Even with no document the task gets a parameter object whose document pointer can be followed;
// it leads to a JSON null, not to a null pointer.
TEST_F(AgentFixture, AViewWithoutADocumentGivesTheDefaults) {
    agent->forwardAsync({}, {}, QV::ModelParamsReadAccess(nullptr), {});
    const auto tasks = runtime.submittedTasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]->deviceType, "CPU");
    EXPECT_EQ(tasks[0]->deviceMask, allOnes);
    EXPECT_EQ(tasks[0]->eagerBatchSize, 8u);
    ASSERT_TRUE(tasks[0]->modelParams);
    EXPECT_TRUE(tasks[0]->modelParams->document->is_null());
}

// The first task is held across the second Configure and must still show the 5 bytes of "MODEL",
// so a new configuration may not overwrite the buffer that earlier tasks share.
TEST_F(AgentFixture, ALaterConfigureServesOnlyLaterTasks) {
    const auto first = submit(nlohmann::json::object());
    writeModelFile("model.bin", "NEWER MODEL");
    agent->Configure(QV::ModelParamsReadAccess());
    const auto second = submit(nlohmann::json::object());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(std::string(first->modelData->begin(), first->modelData->end()), "MODEL");
    EXPECT_EQ(std::string(second->modelData->begin(), second->modelData->end()), "NEWER MODEL");
}

TEST(AsyncRuntimeAgent, UnreadableModelFileIsReportedAndTheAgentStillConfigured) {
    TestRuntime runtime;
    // The folder "missing" is not created here, so opening the file fails.
    const std::string path = QV::FileHelper::appdata_qv_dir() + "missing/model.bin";
    Agent agent(path, &runtime);
    try {
        agent.Configure(QV::ModelParamsReadAccess());
        FAIL() << "no error raised";
    } catch (const QV::QVException& error) {
        EXPECT_EQ(error.id, QV::QVErrorID::ErrFileRead);
        EXPECT_EQ(secondLine(error.what()), "Error reading file " + path);
    }
    // Does not wait: the failed configuration counts.
    agent.forwardAsync({}, {}, QV::ModelParamsReadAccess(), {});
    const auto tasks = runtime.submittedTasks();
    ASSERT_EQ(tasks.size(), 1u);
    // The task is submitted all the same, with a null modelData, so whoever processes it must
    // check that pointer.
    EXPECT_FALSE(tasks[0]->modelData);
}

// Configure calls doConfigure after reading the file. This override checks that order, then throws
// to show what a failing hook leaves behind.
class FailingHookAgent : public Agent {
  public:
    using Agent::Agent;
    void doConfigure(const QV::ModelParamsReadAccess& params) override {
        ++hookCalls;
        EXPECT_TRUE(modelData) << "the file is read before the hook";
        // Compares addresses, not content: the hook must see the caller's own document.
        EXPECT_EQ(params.document, &expected);
        throw std::runtime_error("hook failed");
    }
    int hookCalls = 0;
    nlohmann::json expected = {{"a", 1}};
};

// The hook count shows that the exception came from the hook and not from an earlier step. The
// submission afterwards must still reach the runtime.
TEST(AsyncRuntimeAgent, FailingHookLeavesConfigureButTheAgentIsConfigured) {
    TestRuntime runtime;
    FailingHookAgent agent(writeModelFile("hook.bin", "X"), &runtime);
    EXPECT_THROW(agent.Configure(QV::ModelParamsReadAccess(&agent.expected)), std::runtime_error);
    EXPECT_EQ(agent.hookCalls, 1);
    agent.forwardAsync({}, {}, QV::ModelParamsReadAccess(), {});
    EXPECT_EQ(runtime.submittedTasks().size(), 1u);
}

TEST(AsyncRuntimeAgent, ForwardReturnsNothingForAnyInput) {
    TestRuntime runtime;
    // Configure is not called and no file is written for this path: Forward must return without
    // needing either, and without queueing a task.
    Agent agent("unused", &runtime);
    nlohmann::json document = {{"x", 1}};
    EXPECT_TRUE(agent.Forward(oneTensor(), &document).empty());
    EXPECT_TRUE(agent.Forward({}, nullptr).empty());
    EXPECT_EQ(document, (nlohmann::json{{"x", 1}}));
    EXPECT_EQ(runtime.queue().size(), 0u);
}

}  // namespace
