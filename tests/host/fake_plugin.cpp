// A plug-in file for the host tests: the eight entry points over a small agent that answers each
// frame on one of four "device" threads, so that loader and qvrun run without the back end.
//
// Model file (JSON; the simulator's model format with extra members that only this fake reads):
//   "inputs": [{"shape": [N, H, W, C], ...}]   device shape (the manifest's padding is removed)
//   "fake_scores": K                           one output 1x1x1xK: byte k = (first input byte + k)
//   "fake_fail": {"B": "text", ...}            a frame whose first input byte is B fails with text
//   "fake_drop_first_byte": B                  a frame whose first input byte is B never returns
//   "fake_delay_us": D                         each frame takes D microseconds on its thread
// The members may also come from "fake_plugin.json" beside the model file (it wins), so that a
// simulator model, which admits no unknown members, can serve the fake and the simulator alike.
// A model path containing "throw" (in any letter case) makes createRuntimeAgent throw; a model file
// that cannot be read makes Configure throw.

#include "fake_plugin_state.h"
#include "qv_async_runtime_base.h"
#include "qv_error_handling.h"
#include "qv_export.h"
#include "qv_plugin_exports.h"
#include "qv_runtime_agent_if.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using QV::RuntimeAgentIf;

FakePluginState state;

/// Four threads that run queued jobs; stands in for the plug-in's device units.
class FakeDevices {
  public:
    FakeDevices() {
        for (int unit = 0; unit < 4; ++unit) {
            threads.emplace_back([this] { serve(); });
        }
        state.runtimesCreated.fetch_add(1, std::memory_order_relaxed);
    }

    ~FakeDevices() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        for (auto& thread : threads) {
            thread.join();
        }
    }

    void submit(std::function<void()> job) {
        {
            std::lock_guard lock(mutex);
            jobs.push_back(std::move(job));
        }
        wake.notify_one();
    }

  private:
    void serve() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return stopping || !jobs.empty(); });
                // Like the real runtime, a stop drops what is still queued.
                if (stopping) {
                    return;
                }
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            job();
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;  // guarded by mutex
    bool stopping = false;                   // guarded by mutex
    std::vector<std::thread> threads;
};

std::unique_ptr<FakeDevices> devices;

FakeDevices& runtime() {
    if (!devices) {
        devices = std::make_unique<FakeDevices>();
    }
    return *devices;
}

class FakeAgent final : public RuntimeAgentIf {
  public:
    explicit FakeAgent(std::string path) : modelPath(std::move(path)) {
        state.agentsAlive.fetch_add(1, std::memory_order_relaxed);
    }
    ~FakeAgent() override { state.agentsAlive.fetch_sub(1, std::memory_order_relaxed); }

    void Configure(const QV::ModelParamsReadAccess&) override {
        std::ifstream file(modelPath);
        if (!file) {
            throw std::runtime_error("fake plug-in: cannot read model " + modelPath);
        }
        model = nlohmann::json::parse(file);
        std::ifstream extra(std::filesystem::path(modelPath).parent_path() / "fake_plugin.json");
        if (extra) {
            model.update(nlohmann::json::parse(extra));
        }
    }

    void forwardAsync(QV::BasicTensorVector&& inputs, TaskInfo&& info,
                      const QV::ModelParamsReadAccess& params,
                      CompletionCallback callback) override {
        const nlohmann::json device =
            params.document != nullptr && params.document->contains("DEVICE")
                ? params.document->at("DEVICE").at(0)
                : nlohmann::json::object();
        // As the real agent: a parameter of the wrong type throws before anything is taken.
        (void)device.value("DeviceType", std::string("CPU"));
        {
            std::lock_guard lock(state.mutex);
            state.lastDeviceParams = device;
        }
        const size_t scores = model.value("fake_scores", size_t{0});
        const nlohmann::json failures = model.value("fake_fail", nlohmann::json::object());
        const int dropByte = model.value("fake_drop_first_byte", -1);
        const auto delay = std::chrono::microseconds(model.value("fake_delay_us", 0));
        auto shared = std::make_shared<QV::BasicTensorVector>(std::move(inputs));
        const int outstanding = state.outstanding.fetch_add(1, std::memory_order_relaxed) + 1;
        int peak = state.peakOutstanding.load(std::memory_order_relaxed);
        while (outstanding > peak && !state.peakOutstanding.compare_exchange_weak(
                                         peak, outstanding, std::memory_order_relaxed)) {
        }
        // "fake_inline": the frame is served and called back before forwardAsync returns.
        const bool servedInline = model.value("fake_inline", false);
        auto serve = [=, info = std::move(info)]() mutable {
            std::this_thread::sleep_for(delay);
            state.framesServed.fetch_add(1, std::memory_order_relaxed);
            const QV::BasicTensor& input = shared->at(0);
            const auto first = static_cast<const uint8_t*>(input.data)[0];
            if (static_cast<int>(first) == dropByte) {
                return;
            }
            state.outstanding.fetch_sub(1, std::memory_order_relaxed);
            if (const auto failure = failures.find(std::to_string(first));
                failure != failures.end()) {
                info.errorMessage = failure->get<std::string>();
                callback(TensorContainer{}, std::move(info));
                return;
            }
            TensorContainer outputs;
            if (scores > 0) {
                QV::BasicTensor::quant_params_t quant;
                quant.axis = -1;
                quant.scales = {{0.5, 128}};
                outputs.tensors.emplace_back();
                outputs.tensors.back().alloc<uint8_t>(0, "scores", {1, 1, 1, scores}, quant);
                auto* bytes = static_cast<uint8_t*>(outputs.tensors.back().data);
                for (size_t k = 0; k < scores; ++k) {
                    bytes[k] = static_cast<uint8_t>(first + k);
                }
            }
            info.details[RuntimeAgentIf::TAG_INFERENCE_DURATION] = 0.5;
            callback(std::move(outputs), std::move(info));
        };
        if (servedInline) {
            serve();
        } else {
            runtime().submit(std::move(serve));
        }
    }

  private:
    std::string modelPath;
    nlohmann::json model;  // set by Configure, read by forwardAsync
};

}  // namespace

extern "C" {

QV_EXPORT FakePluginState* fakePluginState() {
    return &state;
}

QV_EXPORT RuntimeAgentIf* createRuntimeAgent(const char* modelPath) {
    runtime();
    const std::string path(modelPath);
    std::string lowered = path;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char letter) { return static_cast<char>(std::tolower(letter)); });
    if (lowered.find("throw") != std::string::npos) {
        throw std::runtime_error("fake plug-in: refused model " + path);
    }
    return new FakeAgent(path);
}

QV_EXPORT void freeRuntimeAgent(RuntimeAgentIf* agent) {
    delete agent;
}

QV_EXPORT int32_t getNumberOfSupportedDeviceTypes() {
    runtime();
    return 1;
}

QV_EXPORT uint64_t getSupportedDeviceTypes(QV::RuntimeDeviceType* out, uint64_t capacity) {
    runtime();
    if (capacity == 0) {
        return 0;
    }
    out[0].runtimeName = "AXELERA";
    out[0].deviceName = "METIS";
    out[0].count = 4;
    out[0].flags = 7;
    return 1;
}

QV_EXPORT const char* getDeviceStatus(const char* deviceName) {
    runtime();
    if (std::string(deviceName) != "METIS") {
        QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrBadParameter,
                     std::string("Unrecognized device type ") + deviceName);
    }
    state.textsAlive.fetch_add(1, std::memory_order_relaxed);
    return strdup(
        R"([{"@Index":0,"DeviceName":"metis-0:1:0","SDKVersion":"1.3.1-fake"},{"@Index":1},)"
        R"({"@Index":2},{"@Index":3,"InRotation":false}])");
}

QV_EXPORT void freeDeviceStatus(const char* text) {
    if (text != nullptr) {
        state.textsAlive.fetch_sub(1, std::memory_order_relaxed);
    }
    std::free(const_cast<char*>(text));
}

QV_EXPORT const char* deviceCtrl(const char* request) {
    runtime();
    const auto document = nlohmann::json::parse(request);
    state.textsAlive.fetch_add(1, std::memory_order_relaxed);
    return strdup(document.is_object() && document.contains("echo")
                      ? document.at("echo").dump().c_str()
                      : "null");
}

QV_EXPORT void cleanupPlugin() {
    state.cleanups.fetch_add(1, std::memory_order_relaxed);
    devices.reset();
}

}  // extern "C"
