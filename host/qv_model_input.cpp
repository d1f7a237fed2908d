/*
 * Works out the tensor shapes a host must supply for a model and converts shapes to and from text.
 * readModelInputShapes parses the model's JSON and the manifest in the same folder, then passes
 * each padded input's device shape to axeleraHostSize one dimension at a time. An unusable model
 * ends in an exception, while a manifest that is missing or has no padding array leaves the device
 * shapes as they are. The functions keep no state between calls.
 */
#include "qv_model_input.h"

#include "axelera_host_shape.h"
#include "qv_file_utilities.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace QV::Host {
namespace {

// The JSON document in the regular file at `path` of at most `maxBytes` bytes; null when the file
// is missing, no regular file (a FIFO, a folder), larger, unreadable or no JSON: the caller then
// says what it cannot tell.
nlohmann::json readJsonFile(const std::filesystem::path& path, size_t maxBytes) {
    std::string content;
    if (FileHelper::readRegularFile(path.string(), maxBytes, content) !=
        FileHelper::ReadOutcome::Read) {
        return nullptr;
    }
    // With exceptions switched off, malformed text yields a discarded value. It fails is_object()
    // just as null does, so callers must test the type before they use the result.
    return nlohmann::json::parse(content, nullptr, false);
}

}  // namespace

std::vector<TensorShape> readModelInputShapes(const std::string& modelPath) {
    const nlohmann::json model = readJsonFile(modelPath, FileHelper::modelFileMaxBytes);
    if (!model.is_object() || !model.contains("inputs") || !model.at("inputs").is_array()) {
        throw std::runtime_error("cannot tell the input shape of " + modelPath +
                                 " (not a simulator model file); give --input-shape");
    }
    const nlohmann::json manifest =
        readJsonFile(std::filesystem::path(modelPath).parent_path() / "manifest.json",
                     FileHelper::manifestMaxBytes);
    // Points into manifest, which has to outlive the loop; null means that no padding applies.
    const nlohmann::json* paddings = nullptr;
    if (manifest.is_object() && manifest.contains("n_padded_ch_inputs") &&
        manifest.at("n_padded_ch_inputs").is_array()) {
        paddings = &manifest.at("n_padded_ch_inputs");
    }
    std::vector<TensorShape> shapes;
    // Missing keys, wrong types and the padding error thrown inside all end in the handler below,
    // which adds the model path to the message.
    try {
        for (size_t index = 0; index < model.at("inputs").size(); ++index) {
            TensorShape shape = model.at("inputs").at(index).at("shape").get<TensorShape>();
            if (paddings != nullptr && index < paddings->size()) {
                // Entries the manifest leaves out pad nothing.
                std::vector<size_t> padding = paddings->at(index).get<std::vector<size_t>>();
                // Two entries are needed per dimension, so a list of two for a four-dimensional
                // shape grows to eight. The max keeps a longer list whole.
                padding.resize(std::max(padding.size(), 2 * shape.size()), 0);
                // The loop overwrites shape as it goes; this copy lets each call see the original
                // device sizes.
                const std::vector<size_t> deviceShape(shape.begin(), shape.end());
                for (size_t dimension = 0; dimension < shape.size(); ++dimension) {
                    size_t hostSize = 0;
                    if (!axeleraHostSize(deviceShape, padding, dimension, hostSize) ||
                        hostSize == 0) {
                        throw std::runtime_error("padding leaves nothing of dimension " +
                                                 std::to_string(dimension));
                    }
                    shape[dimension] = hostSize;
                }
            }
            shapes.push_back(std::move(shape));
        }
    } catch (const std::exception& error) {
        throw std::runtime_error("cannot tell the input shape of " + modelPath + ": " +
                                 error.what());
    }
    if (shapes.empty()) {
        throw std::runtime_error("model " + modelPath + " has no inputs");
    }
    return shapes;
}

TensorShape parseTensorShape(const std::string& text) {
    TensorShape shape;
    size_t start = 0;
    // The comparison includes the end so that an empty text or a trailing "x" gets one more turn,
    // whose empty piece is rejected. After a complete last number, start is one past the end and
    // the loop stops.
    while (start <= text.size()) {
        const auto end = std::min(text.find('x', start), text.size());
        uint64_t dimension = 0;
        const auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + end, dimension);
        // The number must fill the whole piece, so "2a" fails, as do a sign, a value beyond 64
        // bits and zero.
        if (ec != std::errc() || ptr != text.data() + end || dimension == 0) {
            throw std::invalid_argument("invalid shape '" + text +
                                        "' (expected for example 1x224x224x3)");
        }
        shape.push_back(dimension);
        start = end + 1;
    }
    return shape;
}

std::string formatTensorShape(const TensorShape& shape) {
    std::string text;
    for (const uint64_t dimension : shape) {
        text += (text.empty() ? "" : "x") + std::to_string(dimension);
    }
    return text;
}

// For example, 1x224x224x3 gives 150528.
uint64_t elementCount(const TensorShape& shape) {
    uint64_t count = 1;
    for (const uint64_t dimension : shape) {
        count *= dimension;
    }
    return count;
}

}  // namespace QV::Host
