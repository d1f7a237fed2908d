// A host built outside the source tree against the installed package: loads the installed sim
// plug-in, lists its device types and runs one frame of the installed sample classifier.
//
// The classifier's device output is the simulator's checksum of the padded input, byte j being
// byte j mod 8 of one 64-bit value, so the de-padded host output must repeat with period 8.
// Exits non-zero when anything fails.

#include "qv_plugin_exports.h"
#include "qv_plugin_loader.h"
#include "qv_runtime_agent_if.h"
#include "qv_tensor.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

/// The callback's result, handed from the plug-in's thread to main.
struct FrameResult {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<QV::RuntimeAgentIf::TensorContainer> outputs;  // guarded by mutex
    QV::RuntimeAgentIf::TaskInfo info;                           // guarded by mutex
};

std::string shapeText(const std::vector<size_t>& shape) {
    std::string text;
    for (size_t i = 0; i < shape.size(); ++i) {
        text += (i == 0 ? "" : "x") + std::to_string(shape[i]);
    }
    return text;
}

int run() {
    const QV::Host::PluginLibrary plugin(QV_SIM_PLUGIN_PATH);
    std::cout << "plug-in: " << plugin.path() << "\n";

    const std::vector<QV::RuntimeDeviceType> types = plugin.deviceTypes();
    if (types.empty()) {
        std::cerr << "the plug-in serves no device type\n";
        return 1;
    }
    for (size_t i = 0; i < types.size(); ++i) {
        std::cout << "device type " << i << ": " << types[i].runtimeName << "/"
                  << types[i].deviceName << ", " << types[i].count << " units, flags "
                  << types[i].flags << "\n";
    }

    const std::string model = std::string(QV_SAMPLE_MODELS_DIR) + "/resnet50-sim/model.axsim";
    QV::Host::AgentPtr agent = plugin.createAgent(model);
    const nlohmann::json noParams;
    agent->Configure(QV::ModelParamsReadAccess(&noParams));

    // A host-owned input: the library's own allocation, filled with a pattern.
    QV::BasicTensorVector inputs(1);
    inputs[0].alloc<uint8_t>(0, "image", {1, 224, 224, 3}, {});
    auto* bytes = static_cast<uint8_t*>(inputs[0].data);
    for (size_t i = 0; i < inputs[0].byteSize(); ++i) {
        bytes[i] = static_cast<uint8_t>(i * 31 + 7);
    }

    FrameResult result;
    QV::RuntimeAgentIf::TaskInfo info;
    info.job = 0;
    info.frame = 0;
    info.opaque = 42;
    const nlohmann::json params = {{"DEVICE", {{{"DeviceType", "METIS"}}}}};
    agent->forwardAsync(std::move(inputs), std::move(info), QV::ModelParamsReadAccess(&params),
                        [&result](QV::RuntimeAgentIf::TensorContainer&& outputs,
                                  QV::RuntimeAgentIf::TaskInfo&& done) {
                            // Notified under the lock: main may destroy `result` as soon as
                            // it can take the lock.
                            std::lock_guard<std::mutex> guard(result.mutex);
                            result.outputs = std::move(outputs);
                            result.info = std::move(done);
                            result.arrived.notify_all();
                        });

    std::unique_lock<std::mutex> lock(result.mutex);
    // Bounds a hang only: one simulated frame takes about a millisecond.
    if (!result.arrived.wait_for(lock, std::chrono::seconds(30),
                                 [&result] { return result.outputs.has_value(); })) {
        std::cerr << "no callback within 30 s\n";
        return 1;
    }
    const QV::RuntimeAgentIf::TaskInfo& done = result.info;
    if (!done.errorMessage.empty()) {
        std::cerr << "frame failed: " << done.errorMessage << "\n";
        return 1;
    }
    if (done.opaque != 42 || !done.details.contains(QV::RuntimeAgentIf::TAG_INFERENCE_DURATION)) {
        std::cerr << "frame information not carried back: " << done.details.dump() << "\n";
        return 1;
    }
    const QV::BasicTensorVector& outputs = result.outputs->tensors;
    if (outputs.size() != 1 || outputs[0].element_type == nullptr ||
        *outputs[0].element_type != typeid(uint8_t) || outputs[0].quant_params.scales.empty()) {
        std::cerr << "unexpected outputs: " << outputs.size() << " tensors\n";
        return 1;
    }
    const QV::BasicTensor& output = outputs[0];
    const auto* scores = static_cast<const uint8_t*>(output.data);
    size_t best = 0;
    for (size_t j = 0; j < output.element_count; ++j) {
        if (scores[j] != scores[j % 8]) {
            std::cerr << "output byte " << j << " breaks the checksum's period of 8\n";
            return 1;
        }
        if (scores[j] > scores[best]) {
            best = j;
        }
    }
    const QV::BasicTensor::quant_params_t::scale_t quant = output.quant_params.scales[0];
    std::ostringstream line;
    line << "frame " << done.frame << ": " << outputs.size() << " output, " << output.name << " "
         << shapeText(output.shape) << ", scale " << quant.scale << ", zero point "
         << quant.zero_point << "\n"
         << "top class " << best << ", score "
         << quant.scale *
                (static_cast<double>(scores[best]) - static_cast<double>(quant.zero_point))
         << "\n";
    std::cout << line.str();
    return 0;
}

}  // namespace

int main() {
    try {
        return run();
    } catch (const std::exception& error) {
        std::cerr << "external host: " << error.what() << "\n";
        return 1;
    }
}
