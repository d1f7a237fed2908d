#include "axelera_tensor_padding.h"
#include "axelera_error_text.h"

#include "axelera_tensor_padding_kernels.h"
#include "axelera_trace_group.h"

#include "qv_error_handling.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>

namespace {

// Names the converted tensors get, made once: a tensor's name is assigned from these without a
// temporary string per frame.
const std::string kPreprocessedName = "preprocessed_tensor";
const std::string kPostprocessedName = "postprocessed_tensor";
// The quantisation of a padded input: the default one pair {1.0, 0}.
const QV::BasicTensor::quant_params_t kDefaultQuantisation{};
// What stands for a descriptor the model does not have: no shape, no padding.
const TensorDescriptor kNoDescriptor{};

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
bool elementCount(std::span<const size_t> shape, size_t& count) {
    count = 1;
    for (size_t dimension : shape) {
        if (__builtin_mul_overflow(count, dimension, &count)) {
            return false;
        }
    }
    return true;
}

// How a device tensor and its host tensor meet through a padding vector.
struct PaddedLayout {
    std::array<size_t, kAxeleraTensorRank> hostShape{};
    size_t hostBytes = 0;
    size_t deviceBytes = 0;
};

// Why a device shape and a padding vector make no layout, in the order they are checked.
enum class LayoutFault { None, Rank, PaddingLength, PaddingExceeds, HostTooLarge, DeviceTooLarge };

// The one check of a layout, behind every copy: the host shape that `padding` leaves of
// `deviceShape` (of rank kAxeleraTensorRank, with kAxeleraPaddingLength entries, none exceeding
// its dimension) and both tensors' byte counts, which must fit 64 bits. Fills `layout` as far as
// the checks passed.
LayoutFault hostLayoutOf(const std::vector<size_t>& deviceShape, const std::vector<size_t>& padding,
                         PaddedLayout& layout) {
    if (deviceShape.size() != kAxeleraTensorRank) {
        return LayoutFault::Rank;
    }
    if (padding.size() != kAxeleraPaddingLength) {
        return LayoutFault::PaddingLength;
    }
    bool fits = true;
    for (size_t d = 0; d < kAxeleraTensorRank; ++d) {
        fits = axeleraHostSize(deviceShape, padding, d, layout.hostShape[d]) && fits;
    }
    if (!fits) {
        return LayoutFault::PaddingExceeds;
    }
    if (!elementCount(layout.hostShape, layout.hostBytes)) {
        return LayoutFault::HostTooLarge;
    }
    if (!elementCount(deviceShape, layout.deviceBytes)) {
        return LayoutFault::DeviceTooLarge;
    }
    return LayoutFault::None;
}

[[noreturn]] void reportLayoutMismatch(std::span<const size_t> hostShape,
                                       const std::vector<size_t>& deviceShape,
                                       const std::vector<size_t>& padding) {
    QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrInconsistentData,
                 kAxeleraErrorPrefix + "Padding " + paddingText(padding) +
                     " does not lead from host shape " + axeleraShapeText(hostShape) +
                     " to device shape " + axeleraShapeText(deviceShape) + ".");
}

// Bytes the buffer of `tensor` holds by its own account; 0 without a buffer.
size_t heldBytes(const QV::BasicTensor& tensor) {
    return tensor.data != nullptr ? tensor.byteSize() : 0;
}

// A buffer of `held` bytes for a tensor of `shape` that needs `bytes`.
void requireBuffer(std::span<const size_t> shape, size_t held, size_t bytes, const char* role) {
    if (held < bytes) {
        QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrBadParameter,
                     kAxeleraErrorPrefix + role + " tensor buffer holds " + std::to_string(held) +
                         " bytes, its shape " + axeleraShapeText(shape) + " needs " +
                         std::to_string(bytes) + ".");
    }
}

AxeleraPadding::Shape4 toShape4(std::span<const size_t> shape) {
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

// Checks that the padding leads from the host shape to the device shape and gives the layout.
void requireLayout(std::span<const size_t> hostShape, const std::vector<size_t>& deviceShape,
                   const TensorDescriptor& descriptor, PaddedLayout& layout) {
    if (hostLayoutOf(deviceShape, descriptor.padding, layout) != LayoutFault::None ||
        !std::ranges::equal(hostShape, layout.hostShape)) {
        reportLayoutMismatch(hostShape, deviceShape, descriptor.padding);
    }
}

// `pad_tensor` into a device buffer of `deviceHeld` bytes at `deviceData`, laid out as
// `deviceShape`: the same checks, trace point and copy.
void padInto(const QV::BasicTensor& host, const std::vector<size_t>& deviceShape, void* deviceData,
             size_t deviceHeld, const TensorDescriptor& descriptor) {
    QV_TRACE_SCOPE(Axelera_Runtime, QVTrace::Level::Full, kAxeleraPadTensorScope);
    PaddedLayout layout;
    requireLayout(host.shape, deviceShape, descriptor, layout);
    requireBuffer(host.shape, heldBytes(host), layout.hostBytes, "Host");
    requireBuffer(deviceShape, deviceHeld, layout.deviceBytes, "Device");
    if (layout.deviceBytes == 0) {
        return;
    }
    AxeleraPadding::padWalk(AxeleraPadding::activeKernels(), static_cast<const uint8_t*>(host.data),
                            toShape4(host.shape), static_cast<uint8_t*>(deviceData),
                            descriptor.padding.data(), true);
}

// The buffer checks and the copy of `depad_tensor`, from `device` into a host tensor of `layout`,
// which has passed `hostLayoutOf`. Once the device buffer has passed, `hostBuffer(hostBytes)`
// gives the host buffer's data and the bytes it holds.
template <typename HostBuffer>
void depadInto(const QV::BasicTensor& device, const PaddedLayout& layout,
               const TensorDescriptor& descriptor, HostBuffer&& hostBuffer) {
    requireBuffer(device.shape, heldBytes(device), layout.deviceBytes, "Device");
    const auto [hostData, hostHeld] = hostBuffer(layout.hostBytes);
    requireBuffer(layout.hostShape, hostHeld, layout.hostBytes, "Host");
    if (layout.hostBytes == 0) {
        return;
    }
    AxeleraPadding::depadWalk(AxeleraPadding::activeKernels(),
                              static_cast<const uint8_t*>(device.data), toShape4(layout.hostShape),
                              static_cast<uint8_t*>(hostData), descriptor.padding.data());
}

// Makes `tensor` the owner of `buffer` (`elements` elements of `elementSize` bytes of type
// `elementType`) with the given id, name, shape and quantisation, in place: its string and
// vectors keep their storage where it is large enough, so the conversion of a frame's tensor
// allocates nothing but its new buffer. The result equals a tensor made with these fields and
// move-assigned to `tensor`, which releases the buffer `tensor` owned (to `pool` when given)
// and leaves `storage` empty. On an allocation failure `tensor` keeps its buffer and `buffer`
// is untouched.
void convertInPlace(QV::BasicTensor& tensor, int32_t id, const std::string& name,
                    const size_t* shape, size_t rank,
                    const QV::BasicTensor::quant_params_t& quantParams,
                    std::unique_ptr<uint8_t[]>& buffer, size_t elements, size_t elementSize,
                    const std::type_info& elementType, AxeleraBufferPool* pool) {
    tensor.name = name;
    tensor.shape.assign(shape, shape + rank);
    tensor.quant_params = quantParams;
    // Nothing below throws.
    if (pool != nullptr) {
        pool->recycle(tensor);
    } else if (tensor.data != nullptr && !tensor.external) {
        delete[] static_cast<uint8_t*>(tensor.data);
    }
    tensor.id = id;
    tensor.data = buffer.release();
    tensor.external = false;
    tensor.element_count = elements;
    tensor.element_size = elementSize;
    tensor.element_type = &elementType;
    tensor.storage = std::monostate{};
}

}  // namespace

void pad_tensor(const QV::BasicTensor& host, QV::BasicTensor& device,
                const TensorDescriptor& descriptor) {
    padInto(host, device.shape, device.data, heldBytes(device), descriptor);
}

void depad_tensor(const QV::BasicTensor& device, QV::BasicTensor& host,
                  const TensorDescriptor& descriptor) {
    QV_TRACE_SCOPE(Axelera_Runtime, QVTrace::Level::Full, kAxeleraDepadTensorScope);
    PaddedLayout layout;
    requireLayout(host.shape, device.shape, descriptor, layout);
    depadInto(device, layout, descriptor,
              [&host](size_t) { return std::pair(host.data, heldBytes(host)); });
}

void preprocessInputs(QV::BasicTensorVector& inputs,
                      const std::vector<TensorDescriptor>& descriptors, size_t numInputs,
                      AxeleraBufferPool* pool) {
    for (size_t i = 0; i < numInputs; ++i) {
        if (i >= descriptors.size()) {
            reportIncompleteDescription("input", i, kNoDescriptor);
        }
        const TensorDescriptor& descriptor = descriptors[i];
        if (descriptor.shape.size() > kAxeleraTensorRank ||
            descriptor.padding.size() != kAxeleraPaddingLength) {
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
        const QV::TensorBufferSize size = QV::tensorBufferSize(descriptor.shape, sizeof(int8_t));
        std::unique_ptr<uint8_t[]> deviceBuffer(pool != nullptr ? pool->acquire(size.bytes)
                                                                : new uint8_t[size.bytes]);
        padInto(host, descriptor.shape, deviceBuffer.get(), size.bytes, descriptor);
        // The device tensor is made in the host tensor's record, which the task owns: its name,
        // shape and scales keep their storage, the host buffer is released if it was owned.
        convertInPlace(host, static_cast<int32_t>(i), kPreprocessedName, descriptor.shape.data(),
                       descriptor.shape.size(), kDefaultQuantisation, deviceBuffer, size.elements,
                       sizeof(int8_t), typeid(int8_t), nullptr);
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
        // A missing descriptor is one without padding: the shape's rank is still checked first.
        const TensorDescriptor& descriptor =
            i < descriptors.size() ? descriptors[i] : kNoDescriptor;
        PaddedLayout layout;
        switch (hostLayoutOf(device.shape, descriptor.padding, layout)) {
            case LayoutFault::None:
                break;
            case LayoutFault::Rank:
                QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrBadParameter,
                             kAxeleraErrorPrefix + "Output tensor " + std::to_string(i) +
                                 " is not a 4d shape in format of AxBxCxD. Actual shape: " +
                                 axeleraShapeText(device.shape));
            case LayoutFault::PaddingLength:
                reportIncompleteDescription("output", i, descriptor);
            case LayoutFault::PaddingExceeds:
                QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrInconsistentData,
                             kAxeleraErrorPrefix + "Output padding " +
                                 paddingText(descriptor.padding) + " exceeds the shape " +
                                 axeleraShapeText(device.shape) + " of output tensor " +
                                 std::to_string(i) + ".");
            case LayoutFault::HostTooLarge:
                // As the tensor record's own allocation: a byte count past `size_t` is refused.
                throw std::bad_array_new_length();
            case LayoutFault::DeviceTooLarge:
                reportLayoutMismatch(layout.hostShape, device.shape, descriptor.padding);
        }
        // `depad_tensor` into the host tensor made in the device tensor's record below, without
        // its layout check: the padding leads from the one shape to the other by construction.
        // The de-padding writes every host byte. An ordinary owned buffer: the host frees it.
        std::unique_ptr<uint8_t[]> hostBuffer;
        {
            QV_TRACE_SCOPE(Axelera_Runtime, QVTrace::Level::Full, kAxeleraDepadTensorScope);
            depadInto(device, layout, descriptor, [&hostBuffer](size_t bytes) {
                hostBuffer.reset(new uint8_t[bytes]);
                return std::pair(hostBuffer.get(), bytes);
            });
        }
        // The host tensor is made in the device tensor's record: its name, shape and scales
        // become the host's without new storage; the device buffer goes back to the pool.
        convertInPlace(device, static_cast<int32_t>(i), kPostprocessedName, layout.hostShape.data(),
                       layout.hostShape.size(), descriptor.quant, hostBuffer, layout.hostBytes,
                       sizeof(uint8_t), typeid(uint8_t), pool);
    }
}
