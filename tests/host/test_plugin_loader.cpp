// The host-side plug-in loader against a fake plug-in file: entry points, owners, exceptions
// across the boundary, the order of freeRuntimeAgent, freeDeviceStatus and cleanupPlugin.

#include "fake_plugin_state.h"
#include "qv_async_runtime_base.h"
#include "qv_plugin_loader.h"
#include "qv_runtime_agent_if.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using QV::Host::AgentPtr;
using QV::Host::PluginLibrary;
using QV::Host::PluginLoadError;
using QV::Host::PluginText;

/// The fake plug-in's counters; the file is loaded (and stays mapped) by the first test.
FakePluginState& fakeState() {
    // RTLD_NOLOAD gives a handle only if the file is already in the process, so this call never
    // loads the plug-in itself. A test must construct a PluginLibrary before it asks for the
    // counters. The successful dlopen still adds a reference, which the dlclose below gives back.
    void* handle = ::dlopen(FAKE_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(handle, nullptr) << "load the plug-in first";
    // The address is used after dlclose, which holds only while the file stays mapped by other
    // means.
    auto* accessor = reinterpret_cast<FakePluginState* (*)()>(::dlsym(handle, "fakePluginState"));
    ::dlclose(handle);
    return *accessor();
}

TEST(PluginLoaderTest, ResolvesEveryEntryPoint) {
    // The table is read straight after construction, so the constructor alone has to resolve all
    // the symbols.
    const PluginLibrary plugin(FAKE_PLUGIN_PATH);
    const auto& entry = plugin.entryPoints();
    EXPECT_NE(entry.createRuntimeAgent, nullptr);
    EXPECT_NE(entry.freeRuntimeAgent, nullptr);
    EXPECT_NE(entry.getNumberOfSupportedDeviceTypes, nullptr);
    EXPECT_NE(entry.getSupportedDeviceTypes, nullptr);
    EXPECT_NE(entry.getDeviceStatus, nullptr);
    EXPECT_NE(entry.freeDeviceStatus, nullptr);
    EXPECT_NE(entry.deviceCtrl, nullptr);
    EXPECT_NE(entry.cleanupPlugin, nullptr);
    EXPECT_EQ(plugin.path(), FAKE_PLUGIN_PATH);
}

TEST(PluginLoaderTest, MissingFileIsALoadError) {
    const std::string path = "/nonexistent/libqv_nothing.so";
    try {
        PluginLibrary plugin(path);
        // FAIL() records the failure and returns from the test without throwing, so the handler
        // below is not entered by it. An exception of another type would pass the handler and fail
        // the test too.
        FAIL() << "loaded";
    } catch (const PluginLoadError& error) {
        // The path is expected twice: first from the loader's own prefix, then from the dynamic
        // linker's text, which begins with the file name. The tail is the system's wording, so the
        // comparison also depends on that.
        const std::string expected = "cannot load plug-in " + path + ": " + path +
                                     ": cannot open shared object file: No such file or directory";
        EXPECT_EQ(std::string(error.what()), expected);
    }
}

TEST(PluginLoaderTest, FileWithoutAnEntryPointIsALoadError) {
    try {
        PluginLibrary plugin(INCOMPLETE_PLUGIN_PATH);
        FAIL() << "loaded";
    } catch (const PluginLoadError& error) {
        // A file that opens but lacks a symbol must throw from the constructor, so no caller ever
        // gets a partly filled table. The text names both the file and the symbol.
        EXPECT_EQ(std::string(error.what()), std::string("plug-in ") + INCOMPLETE_PLUGIN_PATH +
                                                 " does not export freeRuntimeAgent");
    }
}

TEST(PluginLoaderTest, DeviceTypesArriveAsThePluginWritesThem) {
    const PluginLibrary plugin(FAKE_PLUGIN_PATH);
    EXPECT_EQ(plugin.deviceTypeCount(), 1);
    const auto types = plugin.deviceTypes();
    // A fatal check, because the lines below index the first element.
    ASSERT_EQ(types.size(), 1u);
    EXPECT_EQ(types[0].runtimeName, "AXELERA");
    EXPECT_EQ(types[0].deviceName, "METIS");
    EXPECT_EQ(types[0].count, 4);
    EXPECT_EQ(types[0].flags, 7u);
}

TEST(PluginLoaderTest, TextsAreReleasedThroughThePlugin) {
    const PluginLibrary plugin(FAKE_PLUGIN_PATH);
    FakePluginState& state = fakeState();
    // The counters live in the plug-in and carry over from test to test, so the checks compare
    // against a starting value and not against zero.
    const int before = state.textsAlive.load(std::memory_order_relaxed);
    {
        PluginText status = plugin.deviceStatus("METIS");
        EXPECT_EQ(state.textsAlive.load(std::memory_order_relaxed), before + 1);
        const auto document = nlohmann::json::parse(status.view());
        EXPECT_EQ(document.size(), 4u);
        // Moving hands over the text: the source must become null, or both destructors would
        // release the same pointer. The count stays at one above the start.
        PluginText moved = std::move(status);
        EXPECT_EQ(status.c_str(), nullptr);
        PluginText answer = plugin.deviceControl(R"({"echo":[1,2]})");
        EXPECT_EQ(answer.view(), "[1,2]");
        // Assignment has to release the "[1,2]" text before taking the new one. With moved and
        // answer each holding one text the count is before + 2; a forgotten release would make it
        // before + 3.
        answer = plugin.deviceControl("{}");
        EXPECT_EQ(answer.view(), "null");
        EXPECT_EQ(state.textsAlive.load(std::memory_order_relaxed), before + 2);
    }
    EXPECT_EQ(state.textsAlive.load(std::memory_order_relaxed), before);
}

TEST(PluginLoaderTest, ExceptionsOfThePluginReachTheHostWithTheirTypes) {
    const PluginLibrary plugin(FAKE_PLUGIN_PATH);
    try {
        // Catching by type across the boundary works only if host and plug-in agree on the type
        // information of the exception class.
        plugin.deviceStatus("NPU");
        FAIL() << "no exception";
    } catch (const QV::QVException& error) {
        EXPECT_EQ(error.id, QV::QVErrorID::ErrBadParameter);
        EXPECT_NE(std::string(error.what()).find("Unrecognized device type NPU"), std::string::npos)
            << error.what();
    }
    // The truncated document makes the JSON parser throw, and that exception must arrive as it is,
    // not wrapped in another type.
    EXPECT_THROW(plugin.deviceControl("{"), nlohmann::json::parse_error);
    try {
        plugin.createAgent("/models/throw/model.axsim");
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "fake plug-in: refused model /models/throw/model.axsim");
    }
}

TEST(PluginLoaderTest, CleanupComesAfterTheLastAgentIsFreed) {
    FakePluginState* state = nullptr;
    // Declared outside the block so that the agent outlives the PluginLibrary it came from.
    AgentPtr agent;
    int cleanupsBefore = 0;
    {
        PluginLibrary plugin(FAKE_PLUGIN_PATH);
        state = &fakeState();
        cleanupsBefore = state->cleanups.load(std::memory_order_relaxed);
        agent = plugin.createAgent("/models/none/model.axsim");
        EXPECT_EQ(state->agentsAlive.load(std::memory_order_relaxed), 1);
    }
    // The library handle is gone, the agent still holds the plug-in: no cleanup yet.
    EXPECT_EQ(state->cleanups.load(std::memory_order_relaxed), cleanupsBefore);
    // Releasing the last holder both frees the agent and leads to exactly one cleanup.
    agent.reset();
    EXPECT_EQ(state->agentsAlive.load(std::memory_order_relaxed), 0);
    EXPECT_EQ(state->cleanups.load(std::memory_order_relaxed), cleanupsBefore + 1);

    // A plug-in used again after cleanup creates its runtime afresh.
    const PluginLibrary again(FAKE_PLUGIN_PATH);
    // Read after loading, so the one extra runtime counted below belongs to the deviceTypeCount
    // call and not to the constructor.
    const int runtimes = state->runtimesCreated.load(std::memory_order_relaxed);
    EXPECT_EQ(again.deviceTypeCount(), 1);
    EXPECT_EQ(state->runtimesCreated.load(std::memory_order_relaxed), runtimes + 1);
    again.cleanup();
    EXPECT_EQ(state->cleanups.load(std::memory_order_relaxed), cleanupsBefore + 2);
}

TEST(PluginLoaderTest, FramesComeBackThroughCallbacksOnPluginThreads) {
    const std::string model = std::string(std::getenv("HOME")) + "/model.axsim";
    {
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before createAgent gets its path. The key "9" is matched against the input byte, not the
        // frame number.
        std::ofstream(model) << R"({"fake_scores": 3,
                                   "fake_fail": {"9": "Axelera runtime error: injected"}})";
    }
    const PluginLibrary plugin(FAKE_PLUGIN_PATH);
    AgentPtr agent = plugin.createAgent(model);
    const nlohmann::json configuration = nlohmann::json::object();
    agent->Configure(QV::ModelParamsReadAccess{&configuration});

    // The callbacks capture these locals by reference, so the test has to wait for all four
    // results before it may end.
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::pair<int32_t, std::string>> results;  // guarded by mutex
    std::vector<std::vector<uint8_t>> outputs(4);          // guarded by mutex
    std::vector<std::thread::id> callbackThreads;          // guarded by mutex
    const nlohmann::json params = {{"DEVICE", {{{"DeviceType", "METIS"}, {"DeviceMask", 3}}}}};
    for (int32_t frame = 0; frame < 4; ++frame) {
        QV::BasicTensorVector inputs(1);
        inputs[0].alloc<uint8_t>(0, "input", {1, 1, 1, 1}, {});
        // The frames send the bytes 0, 1, 9 and 3; the 9 makes frame 2 the failing one.
        static_cast<uint8_t*>(inputs[0].data)[0] = static_cast<uint8_t>(frame == 2 ? 9 : frame);
        QV::RuntimeAgentIf::TaskInfo info;
        info.frame = frame;
        agent->forwardAsync(std::move(inputs), std::move(info), QV::ModelParamsReadAccess{&params},
                            [&](QV::RuntimeAgentIf::TensorContainer&& container,
                                QV::RuntimeAgentIf::TaskInfo&& result) {
                                std::lock_guard lock(mutex);
                                results.emplace_back(result.frame, result.errorMessage);
                                // The failed frame arrives without tensors, so its slot in outputs
                                // stays empty. For the others the bytes are copied, as they are
                                // compared after the callback has returned.
                                if (!container.tensors.empty()) {
                                    const auto& tensor = container.tensors[0];
                                    const auto* bytes = static_cast<const uint8_t*>(tensor.data);
                                    outputs[static_cast<size_t>(result.frame)].assign(
                                        bytes, bytes + tensor.element_count);
                                }
                                callbackThreads.push_back(std::this_thread::get_id());
                                done.notify_all();
                            });
    }
    {
        std::unique_lock lock(mutex);
        // The predicate is tested under the lock, so results that came in before the wait began
        // are not missed.
        ASSERT_TRUE(
            done.wait_for(lock, std::chrono::seconds(30), [&] { return results.size() == 4; }));
    }
    // Results arrive in order of completion; sorting by frame number makes results[i] the result
    // of frame i.
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results[0], std::make_pair(0, std::string()));
    EXPECT_EQ(results[2], std::make_pair(2, std::string("Axelera runtime error: injected")));
    EXPECT_EQ(outputs[3], (std::vector<uint8_t>{3, 4, 5}));
    EXPECT_TRUE(outputs[2].empty());
    for (const auto& id : callbackThreads) {
        EXPECT_NE(id, std::this_thread::get_id());
    }
    // The plug-in's record of the last device parameters is read under the plug-in's own mutex.
    std::lock_guard lock(fakeState().mutex);
    EXPECT_EQ(fakeState().lastDeviceParams.at("DeviceMask"), 3);
}

}  // namespace
