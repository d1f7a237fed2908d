/*
 * Writes the JSON files that describe a simulated model and its cards, and computes in plain loops
 * the host outputs such a model should give. The reference takes the same path as a frame: each
 * host input is padded into its device layout, each output's operation runs on those device bytes,
 * and the result is stripped back to host layout. Both directions take the host shape from the
 * device shape and the padding, which holds a leading and a trailing amount for each dimension in
 * turn.
 */
#include "sim_model_files.h"

#include "sim_checksum.h"
#include "sim_model_file.h"

#include <functional>
#include <numeric>
#include <stdexcept>

namespace reliability {

namespace {

// An empty shape counts as one element, the start value of the product.
size_t elementCount(const std::vector<size_t>& shape) {
    return std::accumulate(shape.begin(), shape.end(), size_t{1}, std::multiplies<>());
}

// Device layout of one host tensor: values shifted by -128 (top bit flipped), the first trailing
// channel-padding byte of each pixel 127, every other padding byte 0.
std::vector<uint8_t> padReference(const std::vector<uint8_t>& host, const SimTensorSpec& tensor) {
    // The loops below need four dimensions and eight padding values, and `host` must hold at least
    // the product of the host shape.
    const std::vector<size_t> hostShape = SimModelSpec::hostShape(tensor);
    const std::vector<size_t>& d = tensor.deviceShape;
    const std::vector<size_t>& p = tensor.padding;
    std::vector<uint8_t> device(elementCount(d), 0);
    size_t source = 0;
    for (size_t n = 0; n < hostShape[0]; ++n) {
        for (size_t h = 0; h < hostShape[1]; ++h) {
            for (size_t w = 0; w < hostShape[2]; ++w) {
                // Offset of the pixel's first device byte, its leading channel padding included.
                // With device shape 1x4x4x4 and no leading padding, row 1 and column 2 give (1 * 4
                // + 2) * 4 = 24.
                const size_t pixel = (((p[0] + n) * d[1] + (p[2] + h)) * d[2] + (p[4] + w)) * d[3];
                for (size_t c = 0; c < hostShape[3]; ++c) {
                    device[pixel + p[6] + c] = static_cast<uint8_t>(host[source++] ^ 0x80);
                }
                // Without trailing channel padding this byte would belong to the next pixel, or
                // lie past the end of the buffer.
                if (p[7] >= 1) {
                    device[pixel + p[6] + hostShape[3]] = 127;
                }
            }
        }
    }
    return device;
}

// Reverses `padReference`: it walks the same offsets but skips the padding, so whatever an
// operation wrote there does not reach the host. Flipping the top bit a second time restores the
// value, for example 0 to 128 and back to 0.
std::vector<uint8_t> depadReference(const std::vector<uint8_t>& device,
                                    const SimTensorSpec& tensor) {
    const std::vector<size_t> hostShape = SimModelSpec::hostShape(tensor);
    const std::vector<size_t>& d = tensor.deviceShape;
    const std::vector<size_t>& p = tensor.padding;
    std::vector<uint8_t> host;
    host.reserve(elementCount(hostShape));
    for (size_t n = 0; n < hostShape[0]; ++n) {
        for (size_t h = 0; h < hostShape[1]; ++h) {
            for (size_t w = 0; w < hostShape[2]; ++w) {
                const size_t pixel = (((p[0] + n) * d[1] + (p[2] + h)) * d[2] + (p[4] + w)) * d[3];
                for (size_t c = 0; c < hostShape[3]; ++c) {
                    host.push_back(static_cast<uint8_t>(device[pixel + p[6] + c] ^ 0x80));
                }
            }
        }
    }
    return host;
}

// Computes the whole device buffer of one output, padding included, from the padded inputs. An
// output without a `compute` entry gets the checksum of all inputs.
std::vector<uint8_t> deviceOutput(const SimTensorSpec& output,
                                  const std::vector<std::vector<uint8_t>>& deviceInputs) {
    std::vector<uint8_t> bytes(elementCount(output.deviceShape), 0);
    const nlohmann::json& compute = output.compute;
    const std::string op = compute.is_null() ? "checksum" : compute.at("op").get<std::string>();
    if (op == "copy") {
        const auto& source = deviceInputs.at(compute.value("input", size_t{0}));
        const size_t offset = compute.value("offset", size_t{0});
        for (size_t j = 0; j < bytes.size(); ++j) {
            // Bytes past the end of the source read as 0, so an output may be larger than its
            // input or start at an offset near its end.
            bytes[j] = offset + j < source.size() ? source[offset + j] : 0;
        }
    } else if (op == "checksum") {
        std::vector<std::vector<uint8_t>> listed;
        if (compute.is_object() && compute.contains("inputs")) {
            // The checksum gets the inputs in the order listed, and an index listed twice is
            // passed twice. An index out of range throws.
            for (size_t index : compute.at("inputs").get<std::vector<size_t>>()) {
                listed.push_back(deviceInputs.at(index));
            }
        } else {
            listed = deviceInputs;
        }
        const uint64_t sum = QVTest::simulatorChecksum(listed);
        for (size_t j = 0; j < bytes.size(); ++j) {
            // Spreads the sum lowest byte first and starts again after eight bytes: byte 9 takes
            // bits 8 to 15, as byte 1 does.
            bytes[j] = static_cast<uint8_t>(sum >> (8 * (j % 8)));
        }
    } else if (op == "fill") {
        const int value = compute.at("value").get<int>();
        std::fill(bytes.begin(), bytes.end(), static_cast<uint8_t>(value));
    } else if (op == "ramp") {
        const int start = compute.value("start", 0);
        const int step = compute.value("step", 1);
        for (size_t j = 0; j < bytes.size(); ++j) {
            // Keeps the low eight bits, so the ramp wraps: start 250 and step 3 give 250, 253, 0.
            // The host sees these with the top bit flipped, as 122, 125, 128.
            bytes[j] = static_cast<uint8_t>(start + static_cast<int>(j) * step);
        }
    } else {
        // An unknown operation stops the test here instead of being compared with a buffer of
        // zeros.
        throw std::logic_error("no reference for the operation " + op);
    }
    return bytes;
}

nlohmann::json tensorList(const std::vector<SimTensorSpec>& tensors, bool outputs) {
    nlohmann::json list = nlohmann::json::array();
    for (const SimTensorSpec& tensor : tensors) {
        nlohmann::json entry = {{"shape", tensor.deviceShape}, {"bits", 8}, {"kind", "signed"}};
        // An output without an operation is written without the key, and `deviceOutput` treats
        // that case as a checksum.
        if (outputs && !tensor.compute.is_null()) {
            entry["compute"] = tensor.compute;
        }
        list.push_back(entry);
    }
    return list;
}

nlohmann::json paddingList(const std::vector<SimTensorSpec>& tensors) {
    nlohmann::json list = nlohmann::json::array();
    for (const SimTensorSpec& tensor : tensors) {
        list.push_back(tensor.padding);
    }
    return list;
}

}  // namespace

std::vector<size_t> SimModelSpec::hostShape(const SimTensorSpec& tensor) {
    std::vector<size_t> shape = tensor.deviceShape;
    // Takes both amounts off each dimension: 1x4x4x4 with padding 0,0,0,0,0,0,0,1 becomes 1x4x4x3.
    // A padding list that is too short leaves the remaining dimensions as they are. The two
    // amounts together must not exceed the dimension, because the unsigned subtraction would wrap.
    for (size_t d = 0; d < shape.size() && 2 * d + 1 < tensor.padding.size(); ++d) {
        shape[d] -= tensor.padding[2 * d] + tensor.padding[2 * d + 1];
    }
    return shape;
}

std::string writeSimModel(const std::filesystem::path& folder, const SimModelSpec& model) {
    const std::filesystem::path directory = folder / model.name;
    QVTest::writeJsonFile(
        directory / "model.axsim",
        QVTest::simModel(tensorList(model.inputs, false), tensorList(model.outputs, true),
                         {{"name", model.name},
                          {"device_time_us", model.deviceTimeUs},
                          {"faults", model.faults}}));
    if (model.withManifest) {
        nlohmann::json manifest = {{"n_padded_ch_inputs", paddingList(model.inputs)},
                                   {"n_padded_ch_outputs", paddingList(model.outputs)}};
        // The key is left out altogether when there are no pairs, rather than written as an empty
        // list.
        if (!model.dequantize.empty()) {
            nlohmann::json pairs = nlohmann::json::array();
            for (const auto& [scale, zeroPoint] : model.dequantize) {
                pairs.push_back({scale, zeroPoint});
            }
            manifest["dequantize_params"] = pairs;
        }
        QVTest::writeJsonFile(directory / "manifest.json", manifest);
    }
    return (directory / "model.axsim").string();
}

// Writes one card for each entry of `cardFaults`, so its length sets the number of cards. A null
// entry makes a card without faults. The names count from 1: the first card is "metis-0:1:0".
void writeSimConfig(const std::filesystem::path& file,
                    const std::vector<nlohmann::json>& cardFaults, double timeScale) {
    nlohmann::json cards = nlohmann::json::array();
    for (size_t i = 0; i < cardFaults.size(); ++i) {
        nlohmann::json card = {{"name", "metis-0:" + std::to_string(i + 1) + ":0"},
                               {"sdk_version", "1.3.1-stress"}};
        if (!cardFaults[i].is_null()) {
            card["faults"] = cardFaults[i];
        }
        cards.push_back(card);
    }
    QVTest::writeJsonFile(file, {{"cards", cards}, {"device_time_scale", timeScale}});
}

std::vector<std::vector<uint8_t>> referenceOutputs(
    const SimModelSpec& model, const std::vector<std::vector<uint8_t>>& hostInputs) {
    // All inputs are padded before any output is computed, since an operation may refer to any of
    // them by index. Too few host inputs throw, and surplus ones are ignored.
    std::vector<std::vector<uint8_t>> deviceInputs;
    for (size_t i = 0; i < model.inputs.size(); ++i) {
        deviceInputs.push_back(padReference(hostInputs.at(i), model.inputs[i]));
    }
    std::vector<std::vector<uint8_t>> host;
    for (const SimTensorSpec& output : model.outputs) {
        host.push_back(depadReference(deviceOutput(output, deviceInputs), output));
    }
    return host;
}

std::string shapeText(const std::vector<size_t>& shape) {
    std::string text;
    for (size_t d = 0; d < shape.size(); ++d) {
        text += (d == 0 ? "" : "x") + std::to_string(shape[d]);
    }
    return text;
}

}  // namespace reliability
