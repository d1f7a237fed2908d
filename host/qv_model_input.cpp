#include "qv_model_input.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace QV::Host {
namespace {

nlohmann::json readJsonFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return nullptr;
    }
    return nlohmann::json::parse(file, nullptr, false);
}

}  // namespace

std::vector<TensorShape> readModelInputShapes(const std::string& modelPath) {
    const nlohmann::json model = readJsonFile(modelPath);
    if (!model.is_object() || !model.contains("inputs") || !model.at("inputs").is_array()) {
        throw std::runtime_error("cannot tell the input shape of " + modelPath +
                                 " (not a simulator model file); give --input-shape");
    }
    const nlohmann::json manifest =
        readJsonFile(std::filesystem::path(modelPath).parent_path() / "manifest.json");
    const nlohmann::json* paddings = nullptr;
    if (manifest.is_object() && manifest.contains("n_padded_ch_inputs") &&
        manifest.at("n_padded_ch_inputs").is_array()) {
        paddings = &manifest.at("n_padded_ch_inputs");
    }
    std::vector<TensorShape> shapes;
    try {
        for (size_t index = 0; index < model.at("inputs").size(); ++index) {
            TensorShape shape = model.at("inputs").at(index).at("shape").get<TensorShape>();
            if (paddings != nullptr && index < paddings->size()) {
                const auto padding = paddings->at(index).get<std::vector<uint64_t>>();
                for (size_t dimension = 0; dimension < shape.size(); ++dimension) {
                    const uint64_t before =
                        2 * dimension < padding.size() ? padding[2 * dimension] : 0;
                    const uint64_t after =
                        2 * dimension + 1 < padding.size() ? padding[2 * dimension + 1] : 0;
                    if (before + after >= shape[dimension]) {
                        throw std::runtime_error("padding leaves nothing of dimension " +
                                                 std::to_string(dimension));
                    }
                    shape[dimension] -= before + after;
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
    while (start <= text.size()) {
        const auto end = std::min(text.find('x', start), text.size());
        uint64_t dimension = 0;
        const auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + end, dimension);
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

uint64_t elementCount(const TensorShape& shape) {
    uint64_t count = 1;
    for (const uint64_t dimension : shape) {
        count *= dimension;
    }
    return count;
}

}  // namespace QV::Host
