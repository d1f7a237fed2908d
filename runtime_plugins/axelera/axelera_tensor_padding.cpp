#include "axelera_tensor_padding.h"
#include "axelera_error_text.h"

#include "axelera_tensor_padding_kernels.h"
#include "axelera_trace_group.h"

#include "qv_error_handling.h"

#include <cstdint>
#include <string>
#include <utility>

namespace {

std::string paddingText(const std::vector<size_t>& padding) {
    std::string text = "[";
    for (size_t i = 0; i < padding.size(); ++i) {
        if (i != 0) {
            text += ", ";
        }
        text += std::to_string(padding[i]);
    }
    return text + "]";
}

// Number of one-byte elements of `shape`; false when the product does not fit 64 bits.
bool elementCount(const std::vector<size_t>& shape, size_t& count) {
    count = 1;
    for (size_t dimension : shape) {
        if (__builtin_mul_overflow(count, dimension, &count)) {
            return false;
        }
    }
    return true;
}

// The host and device shapes are both of rank 4 and differ in each dimension by exactly the
// padding, and both tensors' byte counts fit 64 bits.
bool layoutMatches(const std::vector<size_t>& hostShape, const std::vector<size_t>& deviceShape,
                   const std::vector<size_t>& padding) {
    if (hostShape.size() != 4 || deviceShape.size() != 4 || padding.size() != 8) {
        return false;
    }
    for (size_t d = 0; d < 4; ++d) {
        size_t hostSize = 0;
        if (!axeleraHostSize(deviceShape, padding, d, hostSize) || hostSize != hostShape[d]) {
            return false;
        }
    }
    size_t count = 0;
    return elementCount(deviceShape, count);
}

[[noreturn]] void reportLayoutMismatch(const std::vector<size_t>& hostShape,
                                       const std::vector<size_t>& deviceShape,
                                       const std::vector<size_t>& padding) {
    QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrInconsistentData,
                 kAxeleraErrorPrefix + "Padding " + paddingText(padding) +
                     " does not lead from host shape " + axeleraShapeText(hostShape) +
                     " to device shape " + axeleraShapeText(deviceShape) + ".");
}

void requireBuffer(const QV::BasicTensor& tensor, size_t bytes, const char* role) {
    const size_t held = tensor.data != nullptr ? tensor.byteSize() : 0;
    if (held < bytes) {
        QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrBadParameter,
                     kAxeleraErrorPrefix + role + " tensor buffer holds " + std::to_string(held) +
                         " bytes, its shape " + axeleraShapeText(tensor.shape) + " needs " +
                         std::to_string(bytes) + ".");
    }
}

AxeleraPadding::Shape4 toShape4(const std::vector<size_t>& shape) {
    return AxeleraPadding::Shape4{shape[0], shape[1], shape[2], shape[3]};
}

[[noreturn]] void reportIncompleteDescription(const char* role, size_t index,
                                              const TensorDescriptor& descriptor) {
    QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrNotInitialized,
                 kAxeleraErrorPrefix + "Axelera model " + role + " " + std::to_string(index) +
                     " is not described completely: device shape " +
                     axeleraShapeText(descriptor.shape) + " with " +
                     std::to_string(descriptor.padding.size()) +
                     " padding entries. The model is not loaded.");
}

// Checks that the padding leads from the host shape to the device shape and gives both byte
// counts.
void requireLayout(const QV::BasicTensor& host, const QV::BasicTensor& device,
                   const TensorDescriptor& descriptor, size_t& hostBytes, size_t& deviceBytes) {
    if (!layoutMatches(host.shape, device.shape, descriptor.padding)) {
        reportLayoutMismatch(host.shape, device.shape, descriptor.padding);
    }
    elementCount(host.shape, hostBytes);
    elementCount(device.shape, deviceBytes);
}

}  // namespace

void pad_tensor(const QV::BasicTensor& host, QV::BasicTensor& device,
                const TensorDescriptor& descriptor) {
    QV_TRACE_SCOPE(Axelera_Runtime, QVTrace::Level::Full,
                   "Axelera_Runtime::Axelera_DeviceHandler::pad_tensor");
    size_t hostBytes = 0;
    size_t deviceBytes = 0;
    requireLayout(host, device, descriptor, hostBytes, deviceBytes);
    requireBuffer(host, hostBytes, "Host");
    requireBuffer(device, deviceBytes, "Device");
    if (deviceBytes == 0) {
        return;
    }
    AxeleraPadding::padWalk(AxeleraPadding::activeKernels(), static_cast<const uint8_t*>(host.data),
                            toShape4(host.shape), static_cast<uint8_t*>(device.data),
                            descriptor.padding.data(), true);
}

void depad_tensor(const QV::BasicTensor& device, QV::BasicTensor& host,
                  const TensorDescriptor& descriptor) {
    QV_TRACE_SCOPE(Axelera_Runtime, QVTrace::Level::Full,
                   "Axelera_Runtime::Axelera_DeviceHandler::depad_tensor");
    size_t hostBytes = 0;
    size_t deviceBytes = 0;
    requireLayout(host, device, descriptor, hostBytes, deviceBytes);
    requireBuffer(device, deviceBytes, "Device");
    requireBuffer(host, hostBytes, "Host");
    if (hostBytes == 0) {
        return;
    }
    AxeleraPadding::depadWalk(AxeleraPadding::activeKernels(),
                              static_cast<const uint8_t*>(device.data), toShape4(host.shape),
                              static_cast<uint8_t*>(host.data), descriptor.padding.data());
}

void preprocessInputs(QV::BasicTensorVector& inputs,
                      const std::vector<TensorDescriptor>& descriptors, size_t numInputs,
                      AxeleraBufferPool* pool) {
    for (size_t i = 0; i < numInputs; ++i) {
        if (i >= descriptors.size()) {
            reportIncompleteDescription("input", i, TensorDescriptor{});
        }
        const TensorDescriptor& descriptor = descriptors[i];
        if (descriptor.shape.size() > 4 || descriptor.padding.size() != 8) {
            reportIncompleteDescription("input", i, descriptor);
        }
        if (i >= inputs.size()) {
            QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrBadParameter,
                         kAxeleraErrorPrefix + "Axelera model expects " +
                             std::to_string(numInputs) +
                             " input tensors. Received: " + std::to_string(inputs.size()) + ".");
        }
        QV::BasicTensor& host = inputs[i];
        // Compared in place: a vector of the expected sizes is made only for the message. A
        // padding that exceeds its dimension was refused when the model loaded; here its
        // wrapped-around size simply does not match.
        bool shapeMatches = host.shape.size() == descriptor.shape.size();
        for (size_t d = 0; shapeMatches && d < host.shape.size(); ++d) {
            size_t expectedSize = 0;
            axeleraHostSize(descriptor.shape, descriptor.padding, d, expectedSize);
            shapeMatches = host.shape[d] == expectedSize;
        }
        if (!shapeMatches) {
            const std::vector<size_t> expected =
                axeleraHostShape(descriptor.shape, descriptor.padding);
            // "Recieved" is misspelt on purpose: hosts and log readers match the message as it
            // is written.
            QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrInconsistentData,
                         kAxeleraErrorPrefix +
                             "Axelera model expected input shape: " + axeleraShapeText(expected) +
                             ". Recieved shape: " + axeleraShapeText(host.shape) + ".");
        }
        // The shape alone does not make the copy safe: the host owns the buffer and its size.
        if (host.data == nullptr) {
            QV_ERROR_ADD(
                QV::ErrorType::Error, QV::QVErrorID::ErrNullPointer,
                kAxeleraErrorPrefix + "Input tensor " + std::to_string(i) + " has no data buffer.");
        }
        if (host.element_size > 1) {
            QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrNotSupported,
                         kAxeleraErrorPrefix + "Input tensor " + std::to_string(i) +
                             " has elements of " + std::to_string(host.element_size) +
                             " bytes. Supported: elements of one byte (uint8_t).");
        }
        size_t needed = 0;
        if (!elementCount(host.shape, needed) || host.byteSize() < needed) {
            QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrBadParameter,
                         kAxeleraErrorPrefix + "Input tensor " + std::to_string(i) + " holds " +
                             std::to_string(host.byteSize()) +
                             " bytes (element_count x element_size), its shape " +
                             axeleraShapeText(host.shape) + " needs " + std::to_string(needed) +
                             ".");
        }
        // `pad_tensor` writes every device byte, the padding zeros included, so the buffer
        // needs no zero-fill of its own.
        QV::BasicTensor deviceTensor;
        if (pool != nullptr) {
            pool->allocUninitialized<int8_t>(deviceTensor, static_cast<int32_t>(i),
                                             "preprocessed_tensor", descriptor.shape,
                                             QV::BasicTensor::quant_params_t{});
        } else {
            deviceTensor.allocUninitialized<int8_t>(static_cast<int32_t>(i), "preprocessed_tensor",
                                                    descriptor.shape,
                                                    QV::BasicTensor::quant_params_t{});
        }
        pad_tensor(host, deviceTensor, descriptor);
        host = std::move(deviceTensor);
    }
}

void postprocessOutputs(QV::BasicTensorVector& outputs,
                        const std::vector<TensorDescriptor>& descriptors, size_t numOutputs,
                        AxeleraBufferPool* pool) {
    for (size_t i = 0; i < numOutputs; ++i) {
        if (i >= outputs.size()) {
            QV_ERROR_ADD(
                QV::ErrorType::Error, QV::QVErrorID::ErrBadParameter,
                kAxeleraErrorPrefix + "Axelera model has " + std::to_string(numOutputs) +
                    " outputs. Received output tensors: " + std::to_string(outputs.size()) + ".");
        }
        QV::BasicTensor& device = outputs[i];
        if (device.shape.size() != 4) {
            QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrBadParameter,
                         kAxeleraErrorPrefix + "Output tensor " + std::to_string(i) +
                             " is not a 4d shape in format of AxBxCxD. Actual shape: " +
                             axeleraShapeText(device.shape));
        }
        if (i >= descriptors.size()) {
            reportIncompleteDescription("output", i, TensorDescriptor{});
        }
        const TensorDescriptor& descriptor = descriptors[i];
        if (descriptor.padding.size() != 8) {
            reportIncompleteDescription("output", i, descriptor);
        }
        size_t exceeded = 0;
        const std::vector<size_t> hostShape =
            axeleraHostShape(device.shape, descriptor.padding, &exceeded);
        if (exceeded != hostShape.size()) {
            QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrInconsistentData,
                         kAxeleraErrorPrefix + "Output padding " + paddingText(descriptor.padding) +
                             " exceeds the shape " + axeleraShapeText(device.shape) +
                             " of output tensor " + std::to_string(i) + ".");
        }
        // `depad_tensor` writes every host byte.
        QV::BasicTensor hostTensor;
        hostTensor.allocUninitialized<uint8_t>(static_cast<int32_t>(i), "postprocessed_tensor",
                                               hostShape, descriptor.quant);
        depad_tensor(device, hostTensor, descriptor);
        if (pool != nullptr) {
            pool->recycle(device);
        }
        device = std::move(hostTensor);
    }
}
