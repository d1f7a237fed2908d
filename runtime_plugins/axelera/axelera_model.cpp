#include "axelera_model.h"
#include "axelera_error_text.h"

#include "axelera_runtime_library.h"
#include "axelera_trace_group.h"

#include "qv_error_handling.h"
#include "qv_file_utilities.h"
#include "qv_json_helpers.h"

#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <utility>

namespace {

using PaddingLists = std::vector<std::vector<uint64_t>>;
using DequantisationLists = std::vector<std::vector<float>>;

[[noreturn]] void reportPaddingLength(const char* side, size_t length) {
    QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrNotSupported,
                 kAxeleraErrorPrefix + side +
                     " padding vector for Axelera models must be length=8. " +
                     "Actual length: " + std::to_string(length));
}

[[noreturn]] void reportShortList(const char* key, size_t entries, uint64_t expected,
                                  const char* what) {
    QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrBadParameter,
                 kAxeleraErrorPrefix + "Manifest key \"" + key + "\" has " +
                     std::to_string(entries) + " entries, the model has " +
                     std::to_string(expected) + " " + what + ".");
}

// Padding that, in each dimension of `shape` (of rank kAxeleraTensorRank), leaves a host size of
// at least zero; otherwise the unsigned host sizes would wrap and the copies run out of bounds.
void checkPaddingFits(const char* side, const char* role, size_t index,
                      const std::vector<size_t>& shape, const std::vector<uint64_t>& padding) {
    for (size_t d = 0; d < kAxeleraTensorRank; ++d) {
        size_t hostSize = 0;
        if (!axeleraHostSize(shape, padding, d, hostSize)) {
            QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrBadParameter,
                         kAxeleraErrorPrefix + side + " padding of Axelera model " + role + " " +
                             std::to_string(index) + " exceeds dimension " + std::to_string(d) +
                             ": " + std::to_string(padding[2 * d]) + " before + " +
                             std::to_string(padding[2 * d + 1]) + " after > device size " +
                             std::to_string(shape[d]) + " (device shape " +
                             axeleraShapeText(shape) + ").");
        }
    }
}

// The value of manifest key `key`, or `fallback` when the key is missing. A value the JSON library
// cannot convert (a string for a list, a list of texts for numbers) is reported with the key and
// the manifest's path, which the library's own text names neither of.
template <typename T>
T manifestValue(const nlohmann::json& manifest, const std::string& manifestFile, const char* key,
                const T& fallback) {
    try {
        return QV::jsonGetOptionalValue(manifest, "", 0, key, fallback);
    } catch (const nlohmann::json::exception& error) {
        QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrBadParameter,
                     kAxeleraErrorPrefix + "Manifest key \"" + key + "\"" +
                         (manifestFile.empty() ? std::string() : " in " + manifestFile) +
                         " cannot be read: " + error.what());
    }
}

// The second line of a failed load: which model, which device, the library step that failed and
// the library's own last-error text.
std::string loadFailureDetail(const std::string& modelPath, size_t deviceIndex, const char* step,
                              axrContext* context) {
    const char* said = context != nullptr && AX_lib.axr_last_error_string != nullptr
                           ? AXR_CALL(axr_last_error_string, context)
                           : nullptr;
    const std::string text = said != nullptr && *said != '\0'
                                 ? std::string("the library said: ") + said
                                 : std::string("the library gave no error text");
    return kAxeleraErrorPrefix + "Model " + modelPath + " on Axelera device " +
           std::to_string(deviceIndex) + ": " + step + " failed; " + text;
}

}  // namespace

QV::QVType ax_type_to_qv_type(size_t bits, size_t type, std::string source) {
    if (type <= 2) {
        switch (bits) {
            case 8:
            case 16:
                if (type == 2) {
                    QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrBadParameter,
                                 kAxeleraErrorPrefix + source + ": " + std::to_string(bits) +
                                     "-bit floats are not supported. Supported types: [32, 64]");
                }
                if (bits == 8) {
                    return type == 0 ? QV::QVType::UInt8 : QV::QVType::Int8;
                }
                return type == 0 ? QV::QVType::UInt16 : QV::QVType::Int16;
            case 32:
                return type == 0 ? QV::QVType::UInt32
                                 : (type == 1 ? QV::QVType::Int32 : QV::QVType::Float32);
            case 64:
                return type == 0 ? QV::QVType::UInt64
                                 : (type == 1 ? QV::QVType::Int64 : QV::QVType::Float64);
            default:
                break;
        }
    }
    QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrBadParameter,
                 kAxeleraErrorPrefix + "Invalid data type provided by " + source +
                     ". Accepted values for argument \"bits\": [8, 16, 32, 64]. Actual value: " +
                     std::to_string(bits) +
                     ". Accepted values for argument \"type\": [0 = unsigned, 1 = signed, 2 = "
                     "float]. Actual value: " +
                     std::to_string(type) + ".");
}

AxeleraModel::~AxeleraModel() {
    outputs.clear();
    inputs.clear();
    instance.reset();
    context.reset();
    closeModelFile();
}

void AxeleraModel::closeModelFile() noexcept {
    if (modelFile >= 0) {
        ::close(modelFile);
        modelFile = -1;
    }
}

void AxeleraModel::unload() noexcept {
    instance.reset();
    context.reset();
    closeModelFile();
    numInputs = 0;
    inputs.clear();
    numOutputs = 0;
    outputs.clear();
    zeroPointOffset = 128;
}

std::string AxeleraModel::manifestPath(const std::string& modelPath) {
    return (std::filesystem::path(modelPath).parent_path() / "manifest.json").string();
}

void AxeleraModel::loadModelInstance(std::string modelPath, size_t deviceIndex) {
    // Releasing a context while an instance made under it is still held would leave that
    // instance dangling, so a model still held goes first, instance before context.
    if (instance != nullptr || context != nullptr) {
        unload();
    }
    context.reset(AXR_CALL(axr_create_context));

    axrDeviceInfo* devices = nullptr;
    const uint64_t deviceCount = AXR_CALL(axr_list_devices, context.get(), &devices);
    // Cards can disappear after discovery; an index past the current list has no record.
    if (devices == nullptr || deviceIndex >= deviceCount) {
        QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrDeviceNotFound,
                     kAxeleraErrorPrefix + "Axelera device index " + std::to_string(deviceIndex) +
                         " is out of range: the library lists " +
                         std::to_string(devices == nullptr ? 0 : deviceCount) + " device(s).");
    }

    // The library opens the file by name and would wait for ever on a FIFO. It is handed the
    // name of the descriptor checked here, so that it reads the file that was checked, whatever
    // the model's own name turns into meanwhile (a FIFO swapped in wedged a core in open()).
    closeModelFile();
    modelFile = QV::FileHelper::openRegularFile(modelPath, QV::FileHelper::modelFileMaxBytes);
    const std::string libraryPath = QV::FileHelper::descriptorPath(modelFile, modelPath);
    // The model and the connection are released with the context.
    axrModel* model = AXR_CALL(axr_load_model, context.get(), libraryPath.c_str());
    // The library is not asked to connect or place a model it could not load.
    axrConnection* connection = model != nullptr ? AXR_CALL(axr_device_connect, context.get(),
                                                            devices + deviceIndex, 1, nullptr)
                                                 : nullptr;
    instance.reset(connection != nullptr
                       ? AXR_CALL(axr_load_model_instance, connection, model, nullptr)
                       : nullptr);
    if (instance == nullptr) {
        // The written first line stays as it is, so hosts matching it keep matching; the second
        // names the model and what the library said.
        const char* step = model == nullptr        ? "axr_load_model"
                           : connection == nullptr ? "axr_device_connect"
                                                   : "axr_load_model_instance";
        QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrLoadModel,
                     kAxeleraErrorPrefix + "Model loading onto Axelera device failed\n" +
                         loadFailureDetail(modelPath, deviceIndex, step, context.get()));
    }
    read_model_params(std::move(modelPath), model);
}

void AxeleraModel::read_model_params(std::string modelPath, axrModel* model) {
    QV_TRACE_SCOPE(Axelera_Runtime, QVTrace::Level::Full, kAxeleraReadModelParamsScope);
    numInputs = AXR_CALL(axr_num_model_inputs, model);
    inputs.assign(numInputs, TensorDescriptor{});
    for (uint64_t i = 0; i < numInputs; ++i) {
        const axrTensorInfo record = AXR_CALL(axr_get_model_input, model, i);
        setDeviceTensor(true, i, record.dims, record.ndims, record.bits, record.kind);
    }
    numOutputs = AXR_CALL(axr_num_model_outputs, model);
    outputs.assign(numOutputs, TensorDescriptor{});
    for (uint64_t i = 0; i < numOutputs; ++i) {
        const axrTensorInfo record = AXR_CALL(axr_get_model_output, model, i);
        setDeviceTensor(false, i, record.dims, record.ndims, record.bits, record.kind);
    }
    const std::string manifest = manifestPath(modelPath);
    // A manifest that cannot be opened is the common first mistake: the report keeps the file
    // reader's line and adds the model and the reason.
    if (::access(manifest.c_str(), R_OK) != 0) {
        const int reason = errno;
        QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrFileRead,
                     QV::FileHelper::readFailureText(manifest) + "\n" + kAxeleraErrorPrefix +
                         "Model " + modelPath + " has no readable \"manifest.json\" beside it: " +
                         std::error_code(reason, std::generic_category()).message());
    }
    const std::string text =
        QV::FileHelper::file2string(manifest, false, QV::FileHelper::manifestMaxBytes);
    // The parser's text stays the report's first message line, as hosts read it; the line after
    // names the file, which the parser cannot.
    if (!nlohmann::json::accept(text, false)) {
        std::string parserText = "not valid JSON";
        try {
            const nlohmann::json refused = nlohmann::json::parse(text, nullptr, true, false);
        } catch (const nlohmann::json::parse_error& error) {
            parserText = error.what();
        }
        QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrParse,
                     parserText + "\n" + kAxeleraErrorPrefix + "Manifest " + manifest +
                         " of model " + modelPath + " is not valid JSON.");
    }
    applyManifest(QV_JSON_PARSE(text), manifest);
}

void AxeleraModel::setDeviceTensor(bool isInput, size_t index, const uint64_t* dims, uint64_t ndims,
                                   uint64_t bits, uint64_t kind) {
    const QV::QVType type =
        ax_type_to_qv_type(bits, kind, isInput ? "Axelera model input" : "Axelera model output");
    if (type != QV::QVType::Int8) {
        QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrNotSupported,
                     kAxeleraErrorPrefix + "Axelera models with " +
                         (isInput ? "inputs" : "outputs") + " of data type " +
                         QV::Type2CTypeString(type) +
                         " are not supported. Supported types: [int8_t].");
    }
    // The record holds eight sizes; a larger count would read past it.
    if (ndims > 8) {
        QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrBadParameter,
                     kAxeleraErrorPrefix + "Axelera model " + (isInput ? "input " : "output ") +
                         std::to_string(index) + " reports " + std::to_string(ndims) +
                         " dimensions; a tensor record holds at most 8.");
    }
    std::vector<TensorDescriptor>& descriptors = isInput ? inputs : outputs;
    assert(index < descriptors.size() && "descriptor lists are sized before they are filled");
    descriptors[index].shape.assign(dims, dims + ndims);
}

void AxeleraModel::applyManifest(nlohmann::json&& manifest, const std::string& manifestFile) {
    const QV::ClearLeavesFirstOnExit freeing(manifest);
    applyManifest(static_cast<const nlohmann::json&>(manifest), manifestFile);
}

void AxeleraModel::applyManifest(const nlohmann::json& manifest, const std::string& manifestFile) {
    assert(inputs.size() == numInputs && outputs.size() == numOutputs &&
           "descriptor lists match the model's counts");
    // Defaults stand in for keys missing from an object; a document of another kind is no
    // manifest at all, and its defaults would hand out padded outputs as if they were the model's.
    if (!manifest.is_object()) {
        QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrBadParameter,
                     kAxeleraErrorPrefix + "The manifest must be a JSON object; its top level is " +
                         manifest.type_name() + ".");
    }
    const PaddingLists inputPadding =
        manifestValue(manifest, manifestFile, "n_padded_ch_inputs",
                      PaddingLists(numInputs, std::vector<uint64_t>(kAxeleraPaddingLength, 0)));
    const PaddingLists outputPadding =
        manifestValue(manifest, manifestFile, "n_padded_ch_outputs",
                      PaddingLists(numOutputs, std::vector<uint64_t>(kAxeleraPaddingLength, 0)));
    const DequantisationLists dequantisation =
        manifestValue(manifest, manifestFile, "dequantize_params",
                      DequantisationLists(numOutputs, std::vector<float>{1.0F, 0.0F}));

    // The length of every padding entry that is there comes first, inputs before outputs.
    for (uint64_t i = 0; i < numInputs && i < inputPadding.size(); ++i) {
        if (inputPadding[i].size() != kAxeleraPaddingLength) {
            reportPaddingLength("Input", inputPadding[i].size());
        }
    }
    for (uint64_t i = 0; i < numOutputs && i < outputPadding.size(); ++i) {
        if (outputPadding[i].size() != kAxeleraPaddingLength) {
            reportPaddingLength("Output", outputPadding[i].size());
        }
    }

    // Then what keeps the copies in bounds: an entry for every tensor, inputs the copies can
    // walk, padding within each dimension, and [scale, zero point] for every output. Outputs of
    // another rank are left to the de-padding, which rejects them when a frame delivers.
    if (inputPadding.size() < numInputs) {
        reportShortList("n_padded_ch_inputs", inputPadding.size(), numInputs, "inputs");
    }
    for (uint64_t i = 0; i < numInputs; ++i) {
        const std::vector<size_t>& shape = inputs[i].shape;
        if (shape.size() != kAxeleraTensorRank) {
            QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrNotSupported,
                         kAxeleraErrorPrefix + "Axelera model input " + std::to_string(i) +
                             " has a " + std::to_string(shape.size()) + "d shape (" +
                             axeleraShapeText(shape) +
                             "). Supported: 4d shapes in format of AxBxCxD.");
        }
        checkPaddingFits("Input", "input", i, shape, inputPadding[i]);
    }
    if (outputPadding.size() < numOutputs) {
        reportShortList("n_padded_ch_outputs", outputPadding.size(), numOutputs, "outputs");
    }
    if (dequantisation.size() < numOutputs) {
        reportShortList("dequantize_params", dequantisation.size(), numOutputs, "outputs");
    }
    for (uint64_t i = 0; i < numOutputs; ++i) {
        if (outputs[i].shape.size() == kAxeleraTensorRank) {
            checkPaddingFits("Output", "output", i, outputs[i].shape, outputPadding[i]);
        }
        const std::vector<float>& pair = dequantisation[i];
        if (pair.size() < 2) {
            QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrBadParameter,
                         kAxeleraErrorPrefix + "Manifest key \"dequantize_params\" entry " +
                             std::to_string(i) + " has " + std::to_string(pair.size()) +
                             " numbers; expected at least 2: [scale, zero point].");
        }
        // Truncating a float outside the 64-bit range has no defined result.
        constexpr float kInt64Bound = 9223372036854775808.0F;  // 2^63
        if (!std::isfinite(pair[1]) || pair[1] >= kInt64Bound || pair[1] < -kInt64Bound) {
            std::ostringstream value;
            value << pair[1];
            QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrBadParameter,
                         kAxeleraErrorPrefix + "Manifest key \"dequantize_params\" entry " +
                             std::to_string(i) + " has the zero point " + value.str() +
                             ", outside the 64-bit integer range.");
        }
    }

    for (uint64_t i = 0; i < numInputs; ++i) {
        inputs[i].padding = inputPadding[i];
    }
    for (uint64_t i = 0; i < numOutputs; ++i) {
        outputs[i].padding = outputPadding[i];
        outputs[i].quant.axis = -1;
        outputs[i].quant.scales = {QV::BasicTensor::quant_params_t::scale_t{
            static_cast<double>(dequantisation[i][0]),
            static_cast<int64_t>(dequantisation[i][1]) + zeroPointOffset}};
    }
}
