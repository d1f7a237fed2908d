/// Fuzz target: the Metis model description (`AxeleraModel::read_model_params`) with a fuzzed
/// "manifest.json" beside a fixed model of the simulated runtime library. A `QVException` or the
/// JSON library's type error is an expected outcome; a model that loads must carry exactly the
/// padding and quantisation the manifest gives, and definite faults (a top level other than an
/// object, nesting beyond the limit, a padding entry of another length than 8, a number that does
/// not fit its type) must never load.

#include "qv_fuzz_entries.h"
#include "qv_fuzz_support.h"

#include "axelera_model.h"
#include "axelera_runtime_library.h"

#include "qv_error_handling.h"
#include "qv_json_helpers.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace QVFuzz {

namespace {

using json = nlohmann::json;
using Shape = std::vector<size_t>;

// The fixed model: two inputs and three outputs, one of them not of rank 4.
const std::vector<Shape> modelInputs = {{1, 6, 6, 4}, {1, 3, 5, 2}};
// The rank-2 shape {1, 10} exercises the path where padding cannot be laid over four dimensions;
// manifestEntry skips the fit check for it.
const std::vector<Shape> modelOutputs = {{1, 4, 4, 8}, {1, 1, 1, 10}, {1, 10}};

// The folder holds both the model file, written once, and manifest.json, which manifestEntry
// replaces for each input.
struct FixedModel {
    std::string folder;
    std::string modelPath;
    axrModel* model = nullptr;
};

// Built from the same shape constants that manifestEntry later compares against, so a changed
// shape reaches both the simulator and the checks.
std::string modelFile() {
    json description = {{"format", "axsim-model"},
                        {"version", 1},
                        {"device_time_us", 0},
                        {"inputs", json::array()},
                        {"outputs", json::array()}};
    for (const Shape& shape : modelInputs) {
        description["inputs"].push_back({{"shape", shape}, {"bits", 8}, {"kind", "signed"}});
    }
    for (const Shape& shape : modelOutputs) {
        description["outputs"].push_back({{"shape", shape}, {"bits", 8}, {"kind", "signed"}});
    }
    return description.dump();
}

// Opens the simulated library once, writes the model file into the temporary HOME and loads it.
const FixedModel& fixedModel() {
    // The static local runs the lambda on the first call only; later inputs reuse the loaded
    // model, and just the manifest changes between them.
    static const FixedModel fixed = [] {
        FixedModel made;
        const char* home = std::getenv("HOME");
        check(home != nullptr, "no HOME for the model folder");
        made.folder = std::string(home) + "/model";
        std::filesystem::create_directories(made.folder);
        made.modelPath = made.folder + "/model.axsim";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before axr_load_model opens it.
        std::ofstream(made.modelPath) << modelFile();
        if (AX_lib.handle == nullptr) {
            AX_lib.load(AXSIM_LIBRARY_PATH);
        }
        axrContext* context = AX_lib.axr_create_context();
        check(context != nullptr, "the simulator gives no context");
        made.model = AX_lib.axr_load_model(context, made.modelPath.c_str());
        check(made.model != nullptr, "the simulator does not load the fixed model");
        return made;
    }();
    return fixed;
}

// A JSON number as the 64-bit unsigned the conversion gives, or nothing when it does not fit.
std::optional<uint64_t> asUnsigned(const json& value) {
    // Unsigned is tested first because is_number_integer is true for unsigned values as well.
    if (value.is_number_unsigned()) {
        return value.get<uint64_t>();
    }
    // Only negative values get here. They wrap instead of being refused: -1 becomes
    // 18446744073709551615, which paddingFits then finds larger than the dimension.
    if (value.is_number_integer()) {
        return static_cast<uint64_t>(value.get<int64_t>());
    }
    if (value.is_number_float()) {
        // Fractions are cut toward zero, so 3.9 gives 3 and -0.5 gives 0. The range test has to
        // come before the cast, since converting a double of 2^64 or more, or of -1 or less, to
        // uint64_t is undefined.
        const double truncated = std::trunc(value.get<double>());
        if (truncated >= 0.0 && truncated < std::ldexp(1.0, 64)) {
            return static_cast<uint64_t>(truncated);
        }
    }
    return std::nullopt;
}

// The padding list of `key` as the manifest gives it for `count` tensors; nothing when some
// consumed entry cannot be a padding vector of 8 fitting numbers.
std::optional<std::vector<std::vector<uint64_t>>> plainPadding(const json& manifest,
                                                               const char* key, size_t count) {
    // A missing key is not an error: each tensor then has eight zeros as its padding.
    std::vector<std::vector<uint64_t>> lists(count, std::vector<uint64_t>(8, 0));
    if (!manifest.is_object() || !manifest.contains(key)) {
        return lists;
    }
    const json& value = manifest.at(key);
    // A list longer than count is accepted and its surplus entries are never looked at, whatever
    // they contain; a shorter one is unusable.
    if (!value.is_array() || value.size() < count) {
        return std::nullopt;
    }
    for (size_t i = 0; i < count; ++i) {
        const json& entry = value.at(i);
        if (!entry.is_array() || entry.size() != 8) {
            return std::nullopt;
        }
        for (size_t k = 0; k < 8; ++k) {
            const std::optional<uint64_t> number = asUnsigned(entry.at(k));
            if (!number) {
                return std::nullopt;
            }
            lists[i][k] = *number;
        }
    }
    return lists;
}

// Entries 2d and 2d+1 are the two paddings of dimension d, and together they may not exceed it.
// For a dimension of 6, the pair 1 and 5 fits while 2 and 5 does not. The second test subtracts
// instead of adding because a sum could wrap: 1 plus 18446744073709551615 is 0. The first test
// keeps that subtraction from going below zero. The shape must have at least four dimensions and
// the padding eight entries.
bool paddingFits(const Shape& shape, const std::vector<uint64_t>& padding) {
    for (size_t d = 0; d < 4; ++d) {
        if (padding[2 * d] > shape[d] || padding[2 * d + 1] > shape[d] - padding[2 * d]) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Lets the loader read the manifest first, then parses the same bytes independently and compares
// the two results. The early returns go from the coarsest fault to the finest, so the later steps
// can rely on a parsed object within the nesting limit.
int manifestEntry(const uint8_t* data, size_t size) {
    const FixedModel& fixed = fixedModel();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string manifestPath = fixed.folder + "/manifest.json";
    std::error_code ignored;
    // Removing the old file first keeps a failed write from leaving the previous input's manifest
    // to be judged against this text. The error-code overload reports a failed removal without
    // throwing.
    std::filesystem::remove(manifestPath, ignored);
    std::ofstream(manifestPath, std::ios::binary) << text;

    AxeleraModel described;
    bool loaded = false;
    // The library's out_of_range counts as a refusal too. An exception of any other type leaves
    // this function uncaught.
    try {
        described.read_model_params(fixed.modelPath, fixed.model);
        loaded = true;
    } catch (const QV::QVException&) {
    } catch (const json::type_error&) {
    } catch (const json::out_of_range&) {
    }

    // The arguments mean no callback, no exceptions and no tolerance for comments: malformed text,
    // including an empty input, comes back as a discarded value.
    const json manifest = json::parse(text, nullptr, false, false);
    if (manifest.is_discarded()) {
        check(!loaded, "a manifest that is not JSON loaded");
        return 0;
    }
    if (!manifest.is_object()) {
        check(!loaded, "a manifest whose top level is not an object loaded", text);
        return 0;
    }
    if (textNesting(text) > QV::kMaxJsonNesting) {
        check(!loaded, "a manifest nested beyond the limit loaded");
        return 0;
    }
    const auto inputPadding = plainPadding(manifest, "n_padded_ch_inputs", modelInputs.size());
    const auto outputPadding = plainPadding(manifest, "n_padded_ch_outputs", modelOutputs.size());
    // A refusal is accepted without asking whether the manifest deserved it; from here on only a
    // successful load is examined.
    if (!loaded) {
        return 0;
    }

    // Both optionals must hold a value before the loops below dereference them.
    check(inputPadding.has_value(), "an unusable input padding list loaded", text);
    check(outputPadding.has_value(), "an unusable output padding list loaded", text);
    check(
        described.numInputs == modelInputs.size() && described.inputs.size() == modelInputs.size(),
        "inputs not described as the model has them");
    check(described.numOutputs == modelOutputs.size() &&
              described.outputs.size() == modelOutputs.size(),
          "outputs not described as the model has them");
    for (size_t i = 0; i < modelInputs.size(); ++i) {
        const TensorDescriptor& input = described.inputs[i];
        check(input.shape == modelInputs[i], "input shape differs from the library's");
        check(input.padding == (*inputPadding)[i], "input padding differs from the manifest", text);
        check(paddingFits(input.shape, input.padding), "input padding exceeds its shape", text);
        // Whatever dequantize_params holds, inputs keep scale 1 and zero point 0; the manifest's
        // pairs apply to outputs only.
        check(input.quant.axis == -1 && input.quant.scales.size() == 1 &&
                  input.quant.scales[0].scale == 1.0 && input.quant.scales[0].zero_point == 0,
              "input quantisation is not the default");
    }
    const bool haveDequantisation = manifest.is_object() && manifest.contains("dequantize_params");
    for (size_t i = 0; i < modelOutputs.size(); ++i) {
        const TensorDescriptor& output = described.outputs[i];
        check(output.shape == modelOutputs[i], "output shape differs from the library's");
        check(output.padding == (*outputPadding)[i], "output padding differs from the manifest",
              text);
        // paddingFits reads four dimensions, so the {1, 10} output has its padding compared with
        // the manifest but not with its shape.
        if (output.shape.size() == 4) {
            check(paddingFits(output.shape, output.padding), "output padding exceeds its shape",
                  text);
        }
        // These values hold when the manifest has no dequantize_params; the 128 is the same offset
        // that is added to a given zero point below.
        double scale = 1.0;
        int64_t zeroPoint = 128;
        if (haveDequantisation) {
            // This lookup is outside the try block, so a list too short for the outputs throws out
            // of the function if such a manifest loaded.
            const json& pair = manifest.at("dequantize_params").at(i);
            check(pair.is_array() && pair.size() >= 2 && pair.at(0).is_number() &&
                      pair.at(1).is_number(),
                  "an unusable dequantisation entry loaded", text);
            // Read as float and then widened, because the comparison below is exact: 0.1 becomes
            // about 0.10000000149, not the double nearest to 0.1.
            scale = static_cast<double>(pair.at(0).get<float>());
            const float zero = pair.at(1).get<float>();
            // Must precede the cast below, which is undefined for infinity, NaN or a value beyond
            // int64_t. The bound of 2^62 also leaves room for adding 128.
            check(std::isfinite(zero) && std::fabs(zero) < std::ldexp(1.0F, 62),
                  "a zero point outside the 64-bit range loaded", text);
            // The fraction is dropped before the offset is added: -12.7 becomes -12 and then 116.
            zeroPoint = static_cast<int64_t>(zero) + 128;
        }
        check(output.quant.axis == -1 && output.quant.scales.size() == 1,
              "output quantisation is not one pair for the whole tensor");
        const double loadedScale = output.quant.scales[0].scale;
        // NaN is unequal to itself, so two NaN scales have to be matched explicitly.
        check(loadedScale == scale || (std::isnan(loadedScale) && std::isnan(scale)),
              "output scale differs from the manifest", text);
        check(output.quant.scales[0].zero_point == zeroPoint,
              "output zero point differs from the manifest", text);
    }
    return 0;
}

}  // namespace QVFuzz
