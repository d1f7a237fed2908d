/*
 * Works out the host-side shapes of a model's inputs from the files on disk, and converts shapes
 * to and from text. readModelFiles does the reading and keeps a JSON failure of the model file as
 * text instead of throwing. readModelInputShapes then works on that result alone, takes the
 * padding off the device shapes and reports shapes it cannot read in an error naming the model.
 */
#include "qv_model_input.h"

#include "axelera_host_shape.h"
#include "qv_file_utilities.h"
#include "qv_host_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace QV::Host {
namespace {

// The parser's text without its identifier and without the characters it last read, which in a
// binary file are raw bytes: "parse error at line 1, column 1: syntax error while parsing value
// - invalid literal".
std::string parseFailureText(const nlohmann::json::parse_error& error) {
    std::string text = error.what();
    // rfind with position 0 is a starts-with test. The prefix goes up to and including the bracket
    // and space that close it; without them nothing is erased.
    if (text.rfind("[json.exception.", 0) == 0) {
        const size_t close = text.find("] ");
        text.erase(0, close == std::string::npos ? 0 : close + 2);
    }
    if (const size_t lastRead = text.find("; last read:"); lastRead != std::string::npos) {
        text.resize(lastRead);
    }
    return text;
}

}  // namespace

ModelFiles readModelFiles(const std::string& modelPath) {
    ModelFiles files;
    files.modelPath = modelPath;
    const std::string model = *readHostFile(modelPath, FileHelper::modelFileMaxBytes);
    // A model file that is not JSON is an expected case: the assignment does not happen,
    // files.model stays null and notJson keeps the reason for readModelInputShapes to report.
    try {
        files.model = nlohmann::json::parse(model);
    } catch (const nlohmann::json::parse_error& error) {
        files.notJson = "not valid JSON (" + parseFailureText(error) + ")";
    }
    const std::optional<std::string> manifest =
        readHostFile(std::filesystem::path(modelPath).parent_path() / "manifest.json",
                     FileHelper::manifestMaxBytes, true);
    if (manifest) {
        // With exceptions turned off, a failed parse gives a discarded value; it is replaced by
        // null so that an absent and an unparsable manifest look the same to readers.
        files.manifest = nlohmann::json::parse(*manifest, nullptr, false);
        if (files.manifest.is_discarded()) {
            files.manifest = nullptr;
        }
    }
    return files;
}

std::vector<TensorShape> readModelInputShapes(const ModelFiles& files) {
    const std::string& modelPath = files.modelPath;
    const nlohmann::json& model = files.model;
    if (!model.is_object() || !model.contains("inputs") || !model.at("inputs").is_array()) {
        throw std::runtime_error("cannot tell the input shape of " + modelPath +
                                 (files.notJson.empty()
                                      ? " (not a simulator model file)"
                                      : ": " + files.notJson + ", so not a simulator model file") +
                                 "; give --input-shape");
    }
    const nlohmann::json& manifest = files.manifest;
    const nlohmann::json* paddings = nullptr;
    if (manifest.is_object() && manifest.contains("n_padded_ch_inputs") &&
        manifest.at("n_padded_ch_inputs").is_array()) {
        paddings = &manifest.at("n_padded_ch_inputs");
    }
    std::vector<TensorShape> shapes;
    // Catches the JSON library's exceptions for a missing or mistyped shape as well as the padding
    // error thrown inside, so both come out with the model path in front.
    try {
        for (size_t index = 0; index < model.at("inputs").size(); ++index) {
            TensorShape shape = model.at("inputs").at(index).at("shape").get<TensorShape>();
            if (paddings != nullptr && index < paddings->size()) {
                // Entries the manifest leaves out pad nothing.
                std::vector<size_t> padding = paddings->at(index).get<std::vector<size_t>>();
                // Two entries belong to each dimension, so a shape of 4 dimensions gets at least
                // 8, with zeros added at the end. The max keeps a longer list from being cut.
                padding.resize(std::max(padding.size(), 2 * shape.size()), 0);
                // A copy, because the loop overwrites shape while axeleraHostSize is given the
                // full device shape for each dimension.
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
    // The <= lets an empty last part count: "1x" sets start to 2, its size, and the empty part is
    // then refused, as is an empty text. For "1x224" the parts end at 1 and 5, and start = 6 ends
    // the loop.
    while (start <= text.size()) {
        const auto end = std::min(text.find('x', start), text.size());
        uint64_t dimension = 0;
        const auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + end, dimension);
        // A ptr short of the end means trailing characters, as in "22a"; ec covers an empty part,
        // a sign and a value beyond 64 bits.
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

// 1x224x224x3 gives 150528; a dimension of 0 makes the whole count 0.
uint64_t elementCount(const TensorShape& shape) {
    uint64_t count = 1;
    for (const uint64_t dimension : shape) {
        count *= dimension;
    }
    return count;
}

}  // namespace QV::Host
