#pragma once
/// What the reference host needs to know about a model's inputs before it can make frames: the
/// host-side shape of each input (the device shape less the manifest's padding).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace QV::Host {

/// A tensor shape, N, H, W, C for image inputs.
using TensorShape = std::vector<uint64_t>;

/// A model file and the "manifest.json" beside it, each read once, as far as the host can tell
/// them apart: a simulator model file is JSON, a compiled model of the vendor's format is not.
struct ModelFiles {
    std::string modelPath;
    /// The model file's JSON document; null when it is none.
    nlohmann::json model;
    /// Why the model file is no JSON document: "not valid JSON (parse error at line 3, column
    /// 7: ...)"; empty when it is one.
    std::string notJson;
    /// The manifest's JSON document; null when there is no manifest or it is no JSON document
    /// (the plug-in reports that when it loads the model).
    nlohmann::json manifest;
};

/// Reads the model file at `modelPath` and the manifest beside it through the plug-in's bounded
/// reader, with the plug-in's limits: a FIFO, a device or a folder under either name is refused
/// unopened. Throws `std::runtime_error` "cannot read <path>: <reason>" when the model file is
/// not a readable regular file of at most `FileHelper::modelFileMaxBytes`, or the manifest is
/// there but no readable regular file of at most `FileHelper::manifestMaxBytes`.
ModelFiles readModelFiles(const std::string& modelPath);

/// The host-side input shapes of the model in `files`. The plug-in's interface does not say
/// them, so they are read from the model file when it is a simulator model (JSON with "inputs"
/// and their device "shape"), less the padding given by "n_padded_ch_inputs" in the manifest.
/// Throws `std::runtime_error` when the shapes cannot be told (for example a compiled model of
/// the vendor's format, or a model file that is not valid JSON, which the text locates): the
/// caller then asks for `--input-shape`.
std::vector<TensorShape> readModelInputShapes(const ModelFiles& files);

/// Parses "1x224x224x3" (dimensions separated by "x", each at least 1). Throws
/// `std::invalid_argument` "invalid shape '<text>' (expected for example 1x224x224x3)".
TensorShape parseTensorShape(const std::string& text);

/// "1x224x224x3".
std::string formatTensorShape(const TensorShape& shape);

/// Number of elements: the product of the dimensions (1 for an empty shape).
uint64_t elementCount(const TensorShape& shape);

}  // namespace QV::Host
