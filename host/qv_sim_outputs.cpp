/*
 * Recomputes on the host the bytes a simulated frame should come back with.
 * `expectedSimulatorOutputs` turns each host input into its device buffer with `padChannels`, runs
 * every output's rule over those buffers in `computeOutput`, then strips the channel padding and
 * undoes the value shift. What the model or manifest does not settle ends in an empty result
 * instead of a guess. `simulatorDeviceTimeUs` only reads one number from the same model document,
 * and no state is kept between calls.
 */
#include "qv_sim_outputs.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

namespace QV::Host {
namespace {

// XOR with 0x80 equals adding or subtracting 128 modulo 256, so one constant serves both
// directions: 0 becomes 0x80 (-128 as a signed byte), and 0x80 becomes 0 again.
constexpr uint8_t kShift = 0x80;
constexpr uint8_t kChannelMarker = 127;

// The array checks here let callers use `at("inputs")` and `at("outputs")` without testing for
// them again.
bool isSimulatorModel(const nlohmann::json& model) {
    return model.is_object() && model.value("format", std::string()) == "axsim-model" &&
           model.contains("inputs") && model.at("inputs").is_array() && model.contains("outputs") &&
           model.at("outputs").is_array();
}

/// The trailing channel padding of tensor `index` in the manifest list `key`: 0 without one;
/// nothing when the tensor has any other padding.
std::optional<uint64_t> channelPadding(const nlohmann::json& manifest, const char* key,
                                       size_t index) {
    if (!manifest.is_object() || !manifest.contains(key)) {
        return 0;
    }
    const nlohmann::json& list = manifest.at(key);
    // A list shorter than the tensor count means no padding for the remaining tensors.
    if (!list.is_array() || index >= list.size()) {
        return 0;
    }
    const auto padding = list.at(index).get<std::vector<uint64_t>>();
    // Only the last entry may be non-zero: [0,0,0,4] gives 4, [0,1,0,4] gives nothing. Writing
    // `entry + 1 <` keeps an empty list from wrapping below zero.
    for (size_t entry = 0; entry + 1 < padding.size(); ++entry) {
        if (padding[entry] != 0) {
            return std::nullopt;
        }
    }
    return padding.empty() ? 0 : padding.back();
}

/// Device shape of a described tensor, when it is an 8-bit tensor of rank 4.
std::optional<TensorShape> byteTensorShape(const nlohmann::json& tensor) {
    // A tensor that does not state "bits" counts as 8-bit.
    if (tensor.value("bits", 8) != 8 || !tensor.contains("shape")) {
        return std::nullopt;
    }
    TensorShape shape = tensor.at("shape").get<TensorShape>();
    if (shape.size() != 4) {
        return std::nullopt;
    }
    return shape;
}

// Works in device layout on both sides: `device` holds padded, shifted buffers, and the result
// still contains its own padding bytes. An input index out of range gives nothing, as does an
// unknown operation.
std::optional<std::vector<uint8_t>> computeOutput(const nlohmann::json& compute, size_t bytes,
                                                  const std::vector<std::vector<uint8_t>>& device) {
    // An output without a "compute" object arrives here as null and gets the checksum of all
    // inputs.
    const std::string op =
        compute.is_object() ? compute.value("op", std::string("checksum")) : "checksum";
    std::vector<uint8_t> output(bytes, 0);
    if (op == "copy") {
        const auto input = compute.value("input", size_t{0});
        const auto offset = compute.value("offset", size_t{0});
        if (input >= device.size()) {
            return std::nullopt;
        }
        // Bytes past the end of the source keep the zero they were created with: 8 bytes copied
        // from offset 4 of a 10-byte buffer are 6 source bytes and 2 zeros.
        for (size_t j = 0; j < bytes && offset + j < device[input].size(); ++j) {
            output[j] = device[input][offset + j];
        }
        return output;
    }
    if (op == "checksum") {
        std::vector<const std::vector<uint8_t>*> listed;
        if (compute.is_object() && compute.contains("inputs")) {
            // The listed order is kept because the checksum depends on it, and an input listed
            // twice is mixed in twice.
            for (const size_t input : compute.at("inputs").get<std::vector<size_t>>()) {
                if (input >= device.size()) {
                    return std::nullopt;
                }
                listed.push_back(&device[input]);
            }
        } else {
            for (const auto& buffer : device) {
                listed.push_back(&buffer);
            }
        }
        const uint64_t sum = simulatorChecksum(listed);
        for (size_t j = 0; j < bytes; ++j) {
            // Repeats the sum lowest byte first: byte 0 takes bits 0 to 7, byte 7 the top bits,
            // and byte 8 starts over.
            output[j] = static_cast<uint8_t>(sum >> (8 * (j % 8)));
        }
        return output;
    }
    if (op == "fill") {
        std::fill(output.begin(), output.end(),
                  static_cast<uint8_t>(compute.value("value", int64_t{0}) & 0xff));
        return output;
    }
    if (op == "ramp") {
        const int64_t startValue = compute.value("start", int64_t{0});
        const int64_t step = compute.value("step", int64_t{1});
        for (size_t j = 0; j < bytes; ++j) {
            // Wraps modulo 256: start 250 and step 3 give 250, 253, 0, 3.
            output[j] = static_cast<uint8_t>((startValue + static_cast<int64_t>(j) * step) & 0xff);
        }
        return output;
    }
    return std::nullopt;
}

}  // namespace

uint64_t simulatorChecksum(const std::vector<const std::vector<uint8_t>*>& buffers) {
    auto mix = [](uint64_t h, uint64_t w) {
        h = (h ^ w) * 0x100000001b3ULL;
        return h ^ (h >> 32);
    };
    uint64_t h = 0xcbf29ce484222325ULL;
    for (const std::vector<uint8_t>* buffer : buffers) {
        for (size_t offset = 0; offset < buffer->size(); offset += 8) {
            // Cleared for each word so that a short tail is zero-filled: a 10-byte buffer gives
            // two words, the second with 2 data bytes and 6 zeros.
            uint64_t word = 0;
            std::memcpy(&word, buffer->data() + offset,
                        std::min<size_t>(8, buffer->size() - offset));
            h = mix(h, word);
        }
        // The byte count separates buffers that differ only in trailing zeros: {1} and {1, 0}
        // produce the same word.
        h = mix(h, buffer->size());
    }
    // Each of these steps can be inverted, so two different values of `h` cannot become equal
    // here.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

std::optional<double> simulatorDeviceTimeUs(const ModelFiles& files) {
    const nlohmann::json& model = files.model;
    if (!isSimulatorModel(model)) {
        return std::nullopt;
    }
    if (!model.contains("device_time_us") || !model.at("device_time_us").is_number()) {
        return std::nullopt;
    }
    return model.at("device_time_us").get<double>();
}

std::vector<uint8_t> padChannels(const std::vector<uint8_t>& host, const TensorShape& hostShape,
                                 uint64_t channelsAfter) {
    const uint64_t channels = hostShape.empty() ? 1 : hostShape.back();
    // Zero channels gives zero pixels and so avoids a division by zero.
    const uint64_t pixels = channels == 0 ? 0 : host.size() / channels;
    const uint64_t stride = channels + channelsAfter;
    // The zero fill already supplies the padding bytes behind the marker: a pixel 1, 2, 3 with two
    // padding channels becomes 0x81, 0x82, 0x83, 127, 0.
    std::vector<uint8_t> device(pixels * stride, 0);
    for (uint64_t pixel = 0; pixel < pixels; ++pixel) {
        for (uint64_t channel = 0; channel < channels; ++channel) {
            device[pixel * stride + channel] = host[pixel * channels + channel] ^ kShift;
        }
        if (channelsAfter > 0) {
            device[pixel * stride + channels] = kChannelMarker;
        }
    }
    return device;
}

std::optional<std::vector<std::vector<uint8_t>>> expectedSimulatorOutputs(
    const ModelFiles& files, const FrameInputs& inputs) {
    try {
        const nlohmann::json& model = files.model;
        if (!isSimulatorModel(model) || model.at("inputs").size() != inputs.size()) {
            return std::nullopt;
        }
        const nlohmann::json& manifest = files.manifest;
        std::vector<std::vector<uint8_t>> device;
        for (size_t index = 0; index < inputs.size(); ++index) {
            const auto shape = byteTensorShape(model.at("inputs").at(index));
            const auto after = channelPadding(manifest, "n_padded_ch_inputs", index);
            // The described shape includes the padding, so at least one real channel must remain;
            // this also keeps the subtraction below from wrapping.
            if (!shape || !after || shape->back() <= *after) {
                return std::nullopt;
            }
            TensorShape hostShape = *shape;
            hostShape.back() -= *after;
            // `padChannels` rounds down to whole pixels and checks no size itself, so a frame of
            // the wrong length has to be refused here.
            if (inputs[index].size() != elementCount(hostShape)) {
                return std::nullopt;
            }
            device.push_back(padChannels(inputs[index], hostShape, *after));
        }
        std::vector<std::vector<uint8_t>> outputs;
        for (size_t index = 0; index < model.at("outputs").size(); ++index) {
            const nlohmann::json& tensor = model.at("outputs").at(index);
            const auto shape = byteTensorShape(tensor);
            const auto after = channelPadding(manifest, "n_padded_ch_outputs", index);
            if (!shape || !after || shape->back() <= *after) {
                return std::nullopt;
            }
            // The rule runs over the padded shape, so a ramp also counts through the padding
            // positions that are dropped afterwards.
            const auto bytes = computeOutput(tensor.value("compute", nlohmann::json()),
                                             elementCount(*shape), device);
            if (!bytes) {
                return std::nullopt;
            }
            // De-padding drops the trailing channels and shifts every value back by +128.
            const uint64_t stride = shape->back();
            const uint64_t channels = stride - *after;
            std::vector<uint8_t> host;
            host.reserve(bytes->size() / stride * channels);
            for (size_t pixel = 0; pixel < bytes->size() / stride; ++pixel) {
                for (uint64_t channel = 0; channel < channels; ++channel) {
                    host.push_back((*bytes)[pixel * stride + channel] ^ kShift);
                }
            }
            outputs.push_back(std::move(host));
        }
        return outputs;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace QV::Host
