#pragma once
/// What the reference host needs to know about a model's inputs before it can make frames: the
/// host-side shape of each input (the device shape less the manifest's padding).

#include <cstdint>
#include <string>
#include <vector>

namespace QV::Host {

/// A tensor shape, N, H, W, C for image inputs.
using TensorShape = std::vector<uint64_t>;

/// The host-side input shapes of the model at `modelPath`. The plug-in's interface does not say
/// them, so they are read from the model file when it is a simulator model (JSON with "inputs"
/// and their device "shape"), less the padding given by "n_padded_ch_inputs" in the
/// "manifest.json" beside it. Throws `std::runtime_error` when the shapes cannot be told (for
/// example a compiled model of the vendor's format): the caller then asks for `--input-shape`.
std::vector<TensorShape> readModelInputShapes(const std::string& modelPath);

/// Parses "1x224x224x3" (dimensions separated by "x", each at least 1). Throws
/// `std::invalid_argument` "invalid shape '<text>' (expected for example 1x224x224x3)".
TensorShape parseTensorShape(const std::string& text);

/// "1x224x224x3".
std::string formatTensorShape(const TensorShape& shape);

/// Number of elements: the product of the dimensions (1 for an empty shape).
uint64_t elementCount(const TensorShape& shape);

}  // namespace QV::Host
