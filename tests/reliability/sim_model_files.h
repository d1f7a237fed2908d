#pragma once
/// Simulated models and cards for the reliability tests: the files the simulator reads, and an
/// independent recomputation of the host outputs a frame must come back with.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace reliability {

/// One device tensor of a simulated model. `padding` holds the manifest's eight numbers (before
/// and after, for N, H, W and C); `compute` is the simulator's output operation (outputs only).
struct SimTensorSpec {
    std::vector<size_t> deviceShape;
    std::vector<size_t> padding = std::vector<size_t>(8, 0);
    nlohmann::json compute = nullptr;
};

/// A simulated model: the model file, its manifest and the faults the simulator injects.
struct SimModelSpec {
    std::string name;
    std::vector<SimTensorSpec> inputs;
    std::vector<SimTensorSpec> outputs;
    /// [scale, zero point] per output; empty: no "dequantize_params" in the manifest.
    std::vector<std::pair<float, float>> dequantize;
    /// False: no "manifest.json" is written.
    bool withManifest = true;
    nlohmann::json faults = nullptr;
    int deviceTimeUs = 0;

    /// The host shape of input or output `tensor`: the device shape less its padding.
    static std::vector<size_t> hostShape(const SimTensorSpec& tensor);
};

/// Writes "<folder>/<name>/model.axsim" (and "manifest.json" beside it) and returns the model
/// path. Throws `std::runtime_error` when a file cannot be written.
std::string writeSimModel(const std::filesystem::path& folder, const SimModelSpec& model);

/// Writes a simulator configuration with one card per entry of `cardFaults` (null: no faults)
/// and the given device time scale. Throws `std::runtime_error` when it cannot be written.
void writeSimConfig(const std::filesystem::path& file,
                    const std::vector<nlohmann::json>& cardFaults, double timeScale);

/// The host output bytes the plug-in must deliver for `hostInputs`, computed without the
/// plug-in: pad each input as the device expects it, apply the simulator's operation, cut the
/// padding away and shift back to unsigned bytes.
std::vector<std::vector<uint8_t>> referenceOutputs(
    const SimModelSpec& model, const std::vector<std::vector<uint8_t>>& hostInputs);

/// "1x4x4x3": a shape as the plug-in's messages write it.
std::string shapeText(const std::vector<size_t>& shape);

}  // namespace reliability
