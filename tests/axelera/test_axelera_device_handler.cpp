// The pipeline of one Metis core, driven directly as the scheduling loop drives it: the next run
// starts while the finished frame is still being called back, every frame is called back exactly
// once across failures, throwing callbacks and model switches, a model switch and the cleanup wait
// for every earlier callback. The simulated runtime library does the runs; a hook in front of its
// run function orders the threads by the events it sees.

#include "axelera_device_handler.h"
#include "axelera_runtime_library.h"
#include "external_tensor.h"
#include "sim_model_file.h"
#include "test_files.h"

#include "qv_async_task.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;
using TaskPointer = std::shared_ptr<QV::AsyncTask>;

// Bounds every wait of these tests against a hang; no outcome depends on it.
constexpr std::chrono::seconds kHangLimit{60};

// A one-shot event with a bounded wait.
class Event {
  public:
    void set() {
        std::lock_guard<std::mutex> guard(mutex);
        happened = true;
        changed.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kHangLimit, [this] { return happened; });
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    bool happened = false;
};

// Frames carry their number in the first two host bytes; the device sees them shifted by 128.
constexpr size_t kHostBytes = 48;
const std::vector<size_t> kHostShape = {1, 4, 4, 3};

std::vector<uint8_t> frameBytes(uint32_t frame) {
    std::vector<uint8_t> bytes(kHostBytes);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i * 29 + frame * 7 + 1);
    }
    bytes[0] = static_cast<uint8_t>(frame & 0xff);
    bytes[1] = static_cast<uint8_t>(frame >> 8);
    return bytes;
}

uint32_t frameOfDeviceInput(const axrArgument& input) {
    const auto* device = static_cast<const uint8_t*>(input.data);
    return static_cast<uint32_t>(device[0] ^ 0x80) | static_cast<uint32_t>(device[1] ^ 0x80) << 8;
}

// What the hook does before a run: false fails the run with status 9 instead of running it.
// Set before a handler exists and cleared after its pipeline thread has been joined.
std::function<bool(uint32_t frame)> runHook;
decltype(LibLoader::axr_run_model_instance) simulatorRun = nullptr;

int32_t hookedRun(axrModelInstance* instance, axrArgument* inputs, uint64_t numInputs,
                  axrArgument* outputs, uint64_t numOutputs) {
    if (runHook && numInputs > 0 && !runHook(frameOfDeviceInput(inputs[0]))) {
        return 9;
    }
    return simulatorRun(instance, inputs, numInputs, outputs, numOutputs);
}

// One callback as the handler made it.
struct Call {
    uint32_t frame;
    std::string errorMessage;
    std::vector<uint8_t> output;
    std::thread::id thread;
};

class DeviceHandlerPipeline : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (AX_lib.handle == nullptr) {
            AX_lib.load(AXSIM_LIBRARY_PATH);
        }
        if (simulatorRun == nullptr) {
            simulatorRun = AX_lib.axr_run_model_instance;
            AX_lib.axr_run_model_instance = hookedRun;
        }
    }

    void SetUp() override {
        ::unsetenv("AXSIM_CONFIG");  // one simulated card
    }
    void TearDown() override { runHook = nullptr; }

    // A model whose output is its padded input, so a frame's host output equals its host input.
    // `faults` are the simulator's run faults.
    std::string copyModel(const std::string& name, const json& faults = nullptr) {
        const std::filesystem::path directory = std::filesystem::path(folder.path()) / name;
        const json padding = {{0, 0, 0, 0, 0, 0, 0, 1}};
        QVTest::writeJsonFile(directory / "manifest.json",
                              {{"n_padded_ch_inputs", padding}, {"n_padded_ch_outputs", padding}});
        return QVTest::writeJsonFile(
            directory / "model.axsim",
            QVTest::simModel({{{"shape", {1, 4, 4, 4}}}},
                             {{{"shape", {1, 4, 4, 4}}, {"compute", {{"op", "copy"}}}}},
                             {{"device_time_us", 0}, {"faults", faults}}));
    }

    // A task of `frame` whose callback records into `calls` and then runs `after`.
    TaskPointer task(const std::string& modelPath, uint32_t frame,
                     std::function<void(const Call&)> after = nullptr) {
        auto made = std::make_shared<QV::AsyncTask>();
        made->taskId = frame;
        made->deviceType = "METIS";
        made->deviceMask = ~uint64_t{0};
        made->modelPath = modelPath;
        made->info.frame = static_cast<int32_t>(frame);
        made->info.job = 1;
        hostInputs[frame] = frameBytes(frame);
        std::vector<uint8_t>& bytes = hostInputs[frame];
        made->inputs.push_back(QVTest::externalTensor(bytes, kHostShape));
        made->callback = [this, frame, after](QV::RuntimeAgentIf::TensorContainer&& outputs,
                                              QV::RuntimeAgentIf::TaskInfo&& info) {
            Call call{frame, info.errorMessage, {}, std::this_thread::get_id()};
            if (outputs.tensors.size() == 1) {
                const auto* data = static_cast<const uint8_t*>(outputs.tensors[0].data);
                call.output.assign(data, data + outputs.tensors[0].byteSize());
            }
            {
                std::lock_guard<std::mutex> guard(callMutex);
                calls.push_back(call);
            }
            // Recorded when the callback returns or throws.
            struct Returned {
                DeviceHandlerPipeline* test;
                uint32_t frame;
                ~Returned() { test->recordEvent("callback " + std::to_string(frame)); }
            } returned{this, frame};
            if (after) {
                after(call);
            }
        };
        return made;
    }

    void recordEvent(const std::string& event) {
        std::lock_guard<std::mutex> guard(callMutex);
        events.push_back(event);
    }

    QVTest::TempFolder folder;
    /// Host buffers by frame; written before the frame's task is handed in.
    std::map<uint32_t, std::vector<uint8_t>> hostInputs;
    std::mutex callMutex;
    /// Guarded by `callMutex`.
    std::vector<Call> calls;
    /// Runs and returns from callbacks in the order they happened. Guarded by `callMutex`.
    std::vector<std::string> events;
};

// The handler as the scheduling loop drives it: after `forwardAsync` the loop records the task's
// model as the current one.
class DrivenHandler : public Axelera_DeviceHandler {
  public:
    DrivenHandler() : Axelera_DeviceHandler("METIS", 0) {}
    void dispatch(TaskPointer task) {
        const std::string modelPath = task->modelPath;
        forwardAsync(std::move(task));
        currentModelPath = modelPath;
    }
};

// Waits (bounded) until the handler holds a padded task ready behind the running one.
bool waitUntilTaskWaits(Axelera_DeviceHandler& handler) {
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (!handler.taskWaitingForCore()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Frame 0 runs while frame 1 is padded and made ready; when frame 0's run ends, frame 1's run
// must start although frame 0's callback is still blocked: the core does not wait for the
// delivery, nor for the scheduling thread to wake.
TEST_F(DeviceHandlerPipeline, NextRunStartsWhileTheFinishedFrameIsCalledBack) {
    for (const bool firstRunFails : {false, true}) {
        SCOPED_TRACE(firstRunFails ? "first run fails" : "first run succeeds");
        const std::string model = copyModel(firstRunFails ? "fails" : "succeeds");
        Event firstRunEntered;
        Event releaseFirstRun;
        Event secondRunStarted;
        std::thread::id runThread;
        std::thread::id secondRunThread;
        runHook = [&](uint32_t frame) {
            if (frame == 0) {
                runThread = std::this_thread::get_id();
                firstRunEntered.set();
                EXPECT_TRUE(releaseFirstRun.wait());
                return !firstRunFails;
            }
            secondRunThread = std::this_thread::get_id();
            secondRunStarted.set();
            return true;
        };
        bool secondRunSeenInFirstCallback = false;
        Event secondCalledBack;
        {
            DrivenHandler handler;
            TaskPointer first = task(model, 0, [&](const Call&) {
                secondRunSeenInFirstCallback = secondRunStarted.wait();
            });
            TaskPointer second = task(model, 1, [&](const Call&) { secondCalledBack.set(); });
            std::thread scheduling([&] {
                handler.dispatch(std::move(first));
                handler.dispatch(std::move(second));
            });
            ASSERT_TRUE(firstRunEntered.wait());
            EXPECT_TRUE(waitUntilTaskWaits(handler));
            releaseFirstRun.set();
            scheduling.join();
            EXPECT_TRUE(secondCalledBack.wait());
            handler.inferenceLoopCleanup();
        }
        runHook = nullptr;
        EXPECT_TRUE(secondRunSeenInFirstCallback);
        EXPECT_EQ(secondRunThread, runThread);
        std::lock_guard<std::mutex> guard(callMutex);
        ASSERT_EQ(calls.size(), 2u);
        const auto first = std::find_if(calls.begin(), calls.end(),
                                        [](const Call& call) { return call.frame == 0; });
        ASSERT_NE(first, calls.end());
        EXPECT_NE(first->thread, runThread) << "the finished frame is delivered off the core";
        if (firstRunFails) {
            EXPECT_NE(first->errorMessage.find("\nAxelera runtime error: Failed to run model "
                                               "instance on task = [job=1, frame=0, task_id=0]"),
                      std::string::npos)
                << first->errorMessage;
            EXPECT_TRUE(first->output.empty());
        } else {
            EXPECT_EQ(first->errorMessage, "");
            EXPECT_EQ(first->output, hostInputs[0]);
        }
        calls.clear();
        events.clear();
    }
}

// A stream of frames over two models, and one that cannot be loaded, with every kind of outcome:
// each frame is called back once with its own result, a model is switched only after every
// earlier frame's callback has returned, and the cleanup returns only after the last callback.
TEST_F(DeviceHandlerPipeline, EveryFrameIsCalledBackOnceAcrossFailuresAndModelSwitches) {
    // Device byte 0 is host byte 0 shifted: frames whose number ends in 0x05 fail on the core.
    const std::string modelA = copyModel(
        "a", {{"run", {{{"first_byte", 0x05 ^ 0x80}, {"status", 4}, {"error", "core fault"}}}}});
    const std::string modelB = copyModel("b");
    runHook = [&](uint32_t frame) {
        recordEvent("run " + std::to_string(frame));
        return true;
    };
    const std::string absentModel = folder.path() + "/absent/model.axsim";
    enum class Kind { Outputs, WrongShape, RunFault, LoadFails, Throws, ThrowsNonStandard };
    constexpr uint32_t kFrames = 600;
    std::vector<Kind> kinds(kFrames);
    std::vector<std::string> modelOf(kFrames);
    for (uint32_t frame = 0; frame < kFrames; ++frame) {
        // Runs of 40 frames per model; within them a mix of outcomes.
        modelOf[frame] = (frame / 40) % 2 == 0 ? modelA : modelB;
        const uint32_t pick = (frame * 7) % 11;
        kinds[frame] = pick == 3   ? Kind::WrongShape
                       : pick == 6 ? Kind::Throws
                       : pick == 9 ? Kind::ThrowsNonStandard
                                   : Kind::Outputs;
        if ((frame & 0xff) == 0x05 && modelOf[frame] == modelA) {
            kinds[frame] = Kind::RunFault;
        }
        if (frame % 97 == 50) {
            kinds[frame] = Kind::LoadFails;
            modelOf[frame] = absentModel;
        }
    }
    ASSERT_NE(std::count(kinds.begin(), kinds.end(), Kind::RunFault), 0);

    std::vector<TaskPointer> tasks;
    for (uint32_t frame = 0; frame < kFrames; ++frame) {
        const Kind kind = kinds[frame];
        tasks.push_back(task(modelOf[frame], frame, [kind](const Call&) {
            if (kind == Kind::Throws) {
                throw std::runtime_error("host callback failed");
            }
            if (kind == Kind::ThrowsNonStandard) {
                throw 42;
            }
        }));
        if (kind == Kind::WrongShape) {
            tasks.back()->inputs[0].shape = {1, 3, 4, 4};
        }
    }
    {
        DrivenHandler handler;
        std::thread scheduling([&] {
            for (TaskPointer& frameTask : tasks) {
                handler.dispatch(std::move(frameTask));
            }
            handler.inferenceLoopCleanup();
        });
        scheduling.join();
        // The cleanup has returned: every frame has had its callback by now.
        std::lock_guard<std::mutex> guard(callMutex);
        EXPECT_EQ(calls.size(), kFrames);
    }
    runHook = nullptr;

    std::vector<int> callsOf(kFrames, 0);
    for (const Call& call : calls) {
        ASSERT_LT(call.frame, kFrames);
        ++callsOf[call.frame];
        const Kind kind = kinds[call.frame];
        if (kind == Kind::WrongShape) {
            EXPECT_NE(call.errorMessage.find("Axelera model expected input shape: 1x4x4x3. "
                                             "Recieved shape: 1x3x4x4."),
                      std::string::npos)
                << call.frame;
        } else if (kind == Kind::LoadFails) {
            EXPECT_NE(call.errorMessage.find(
                          "\nAxelera runtime error: Model loading onto Axelera device failed\n"),
                      std::string::npos)
                << call.frame;
        } else if (kind == Kind::RunFault) {
            EXPECT_NE(call.errorMessage.find("Last error message from device:\ncore fault"),
                      std::string::npos)
                << call.frame;
        } else {
            EXPECT_EQ(call.errorMessage, "") << call.frame;
            EXPECT_EQ(call.output, hostInputs[call.frame]) << call.frame;
        }
    }
    for (uint32_t frame = 0; frame < kFrames; ++frame) {
        EXPECT_EQ(callsOf[frame], 1) << "frame " << frame;
    }

    // Frames run in hand-over order, and the first run of a new model comes after the callback
    // of every frame handed in before it.
    std::vector<size_t> callbackAt(kFrames, 0);
    std::vector<uint32_t> runOrder;
    std::vector<size_t> runAt;
    for (size_t position = 0; position < events.size(); ++position) {
        const std::string& event = events[position];
        const uint32_t frame = static_cast<uint32_t>(std::stoul(event.substr(event.find(' ') + 1)));
        if (event.rfind("callback", 0) == 0) {
            callbackAt[frame] = position;
        } else {
            runOrder.push_back(frame);
            runAt.push_back(position);
        }
    }
    EXPECT_TRUE(std::is_sorted(runOrder.begin(), runOrder.end()));
    for (size_t i = 1; i < runOrder.size(); ++i) {
        const uint32_t frame = runOrder[i];
        if (modelOf[frame] == modelOf[runOrder[i - 1]]) {
            continue;
        }
        for (uint32_t earlier = 0; earlier < frame; ++earlier) {
            EXPECT_LT(callbackAt[earlier], runAt[i])
                << "frame " << earlier << " called back after the switch to frame " << frame;
        }
    }
}

// A scheduling loop that ends by an exception skips `inferenceLoopCleanup`, and its handler is
// destroyed with frames still on the core: the destructor returns only after each of them has had
// its one callback, with its outputs, and after the core's thread has ended.
TEST_F(DeviceHandlerPipeline, DestroyingAHandlerWithFramesInFlightCallsEachBackFirst) {
    const std::string model = copyModel("destroyed");
    Event firstRunEntered;
    Event releaseFirstRun;
    Event releaseSecondRun;
    runHook = [&](uint32_t frame) {
        if (frame == 0) {
            firstRunEntered.set();
            EXPECT_TRUE(releaseFirstRun.wait());
        } else {
            EXPECT_TRUE(releaseSecondRun.wait());
        }
        return true;
    };
    auto handler = std::make_unique<DrivenHandler>();
    std::thread scheduling([&] {
        handler->dispatch(task(model, 0));
        // Returns once the core has taken frame 1, which then runs or waits to.
        handler->dispatch(task(model, 1));
    });
    ASSERT_TRUE(firstRunEntered.wait());
    EXPECT_TRUE(waitUntilTaskWaits(*handler));
    releaseFirstRun.set();
    scheduling.join();
    size_t calledBackBeforeDestroyed = 0;
    std::thread destroying([&] {
        handler.reset();
        std::lock_guard<std::mutex> guard(callMutex);
        calledBackBeforeDestroyed = calls.size();
    });
    // Frame 1's run ends whether or not the destructor has begun: the outcome is the same.
    releaseSecondRun.set();
    destroying.join();
    runHook = nullptr;
    EXPECT_EQ(calledBackBeforeDestroyed, 2u);
    std::lock_guard<std::mutex> guard(callMutex);
    ASSERT_EQ(calls.size(), 2u);
    for (const Call& call : calls) {
        EXPECT_EQ(call.errorMessage, "") << call.frame;
        EXPECT_EQ(call.output, hostInputs[call.frame]) << call.frame;
    }
}

}  // namespace
