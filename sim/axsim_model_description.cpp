// The simulator's compiled-model file.
#include "axsim_model_description.h"

#include "axsim_device_clock.h"
#include "axsim_json.h"

#include <cstring>

namespace axsim {

namespace {

std::uint64_t parseKind(const JsonField& field) {
    if (field.value().is_string()) {
        const std::string kind = field.asString();
        if (kind == "unsigned") {
            return AXR_KIND_UNSIGNED;
        }
        if (kind == "signed") {
            return AXR_KIND_SIGNED;
        }
        if (kind == "float") {
            return AXR_KIND_FLOAT;
        }
    } else if (field.value().is_number_unsigned()) {
        return field.asUnsigned();
    }
    field.fail("expected \"unsigned\", \"signed\", \"float\" or an unsigned integer");
}

std::uint64_t byteSizeOf(const JsonField& field, const std::vector<std::uint64_t>& shape,
                         std::uint64_t bits) {
    // Checked against the limit at every step so that no product can overflow.
    std::uint64_t elements = 1;
    for (std::uint64_t size : shape) {
        if (size != 0 && elements > maxTensorBytes * 8 / size) {
            field.fail("tensor larger than " + std::to_string(maxTensorBytes) + " bytes");
        }
        elements *= size;
    }
    if (bits != 0 && elements > maxTensorBytes * 8 / bits) {
        field.fail("tensor larger than " + std::to_string(maxTensorBytes) + " bytes");
    }
    const std::uint64_t bytes = (elements * bits + 7) / 8;
    if (bytes > maxTensorBytes) {
        field.fail("tensor larger than " + std::to_string(maxTensorBytes) + " bytes");
    }
    return bytes;
}

OutputCompute parseCompute(const JsonField& field, std::size_t numInputs) {
    OutputCompute compute;
    if (!field.value().is_object()) {
        field.fail("expected an object");
    }
    const std::string op = field.member("op").asString();
    if (op == "copy") {
        field.expectObject({"op", "input", "offset"});
        compute.op = Operation::Copy;
        if (field.has("input")) {
            compute.input = field.member("input").asUnsigned();
        }
        if (compute.input >= numInputs) {
            field.fail("copy needs an input index below " + std::to_string(numInputs));
        }
        if (field.has("offset")) {
            compute.offset = field.member("offset").asUnsigned();
        }
    } else if (op == "checksum") {
        field.expectObject({"op", "inputs"});
        compute.op = Operation::Checksum;
        if (field.has("inputs")) {
            const JsonField list = field.member("inputs");
            for (std::size_t index = 0; index < list.arraySize(); ++index) {
                if (numInputs == 0) {
                    list.element(index).fail("the model has no inputs");
                }
                compute.inputs.push_back(list.element(index).asUnsigned(numInputs - 1));
            }
        } else {
            for (std::uint64_t index = 0; index < numInputs; ++index) {
                compute.inputs.push_back(index);
            }
        }
    } else if (op == "fill") {
        field.expectObject({"op", "value"});
        compute.op = Operation::Fill;
        compute.value = static_cast<std::uint8_t>(field.member("value").asInteger(-128, 255));
    } else if (op == "ramp") {
        field.expectObject({"op", "start", "step"});
        compute.op = Operation::Ramp;
        if (field.has("start")) {
            compute.start = static_cast<std::uint8_t>(field.member("start").asInteger(-128, 255));
        }
        if (field.has("step")) {
            compute.step = static_cast<std::uint8_t>(field.member("step").asInteger(-128, 255));
        }
    } else {
        field.member("op").fail("expected \"copy\", \"checksum\", \"fill\" or \"ramp\"");
    }
    return compute;
}

TensorSpec parseTensor(const JsonField& field, bool isOutput, std::size_t numInputs) {
    if (isOutput) {
        field.expectObject({"name", "shape", "bits", "kind", "compute"});
    } else {
        field.expectObject({"name", "shape", "bits", "kind"});
    }
    TensorSpec tensor;
    if (field.has("name")) {
        tensor.name = field.member("name").asString();
    }
    const JsonField shape = field.member("shape");
    const std::size_t rank = shape.arraySize();
    if (rank > 8) {
        shape.fail("expected at most 8 dimensions");
    }
    for (std::size_t index = 0; index < rank; ++index) {
        tensor.shape.push_back(shape.element(index).asUnsigned());
    }
    if (field.has("bits")) {
        tensor.bits = field.member("bits").asUnsigned(64);
    }
    if (field.has("kind")) {
        tensor.kind = parseKind(field.member("kind"));
    }
    tensor.byteSize = byteSizeOf(shape, tensor.shape, tensor.bits);
    if (isOutput) {
        if (field.has("compute")) {
            tensor.compute = parseCompute(field.member("compute"), numInputs);
        } else {
            for (std::uint64_t index = 0; index < numInputs; ++index) {
                tensor.compute.inputs.push_back(index);
            }
        }
    }
    return tensor;
}

}  // namespace

ModelSpec loadModelSpec(const std::string& path) {
    const JsonDocument document = readJsonFile(path, "model file");
    const JsonField root(document.value, "model file '" + path + "'", "");
    root.expectObject({"format", "version", "name", "device_time_us", "load_time_us", "inputs",
                       "outputs", "faults"});
    if (root.member("format").asString() != "axsim-model") {
        root.member("format").fail("expected \"axsim-model\"");
    }
    if (root.member("version").asUnsigned() != 1) {
        root.member("version").fail("expected 1");
    }
    ModelSpec model;
    if (root.has("name")) {
        model.name = root.member("name").asString();
    }
    if (root.has("device_time_us")) {
        model.deviceTime =
            std::chrono::microseconds(root.member("device_time_us").asUnsigned(maxWaitMicros));
    }
    if (root.has("load_time_us")) {
        model.loadTime =
            std::chrono::microseconds(root.member("load_time_us").asUnsigned(maxWaitMicros));
    }
    const JsonField inputs = root.member("inputs");
    for (std::size_t index = 0; index < inputs.arraySize(); ++index) {
        model.inputs.push_back(parseTensor(inputs.element(index), false, 0));
    }
    const JsonField outputs = root.member("outputs");
    for (std::size_t index = 0; index < outputs.arraySize(); ++index) {
        model.outputs.push_back(parseTensor(outputs.element(index), true, model.inputs.size()));
    }
    if (root.has("faults")) {
        model.faults = parseFaults(root.member("faults"));
    }
    return model;
}

axrTensorInfo describeTensor(const TensorSpec& tensor) {
    axrTensorInfo info;
    std::memset(&info, 0, sizeof info);
    for (std::size_t index = 0; index < tensor.shape.size(); ++index) {
        info.dims[index] = tensor.shape[index];
    }
    info.ndims = tensor.shape.size();
    info.bits = tensor.bits;
    info.kind = tensor.kind;
    return info;
}

}  // namespace axsim
