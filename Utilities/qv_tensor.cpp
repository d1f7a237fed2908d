/*
 * Manages the life of a tensor's element buffer: its size is computed with overflow checks, and it
 * is allocated, handed over by moves and released as a byte array. `external` decides whether
 * `data` is freed, so it is reset only after the old buffer has been dealt with. A failed
 * allocation and `dealloc` lead to the same empty state, with `storage` left alone.
 */
#include "qv_tensor.h"

#include <memory>
#include <new>
#include <utility>

namespace QV {

const char* Type2CTypeString(QVType type) noexcept {
    switch (type) {
        case QVType::Float32:
            return "float32_t";
        case QVType::UInt8:
            return "uint8_t";
        case QVType::Int8:
            return "int8_t";
        case QVType::UInt16:
            return "uint16_t";
        case QVType::Int16:
            return "int16_t";
        case QVType::Int32:
            return "int32_t";
        case QVType::Int64:
            return "int64_t";
        case QVType::Float64:
            return "float64_t";
        case QVType::UInt32:
            return "uint32_t";
        case QVType::UInt64:
            return "uint64_t";
    }
    return "void";
}

void BasicTensor::releaseBuffer() noexcept {
    if (data != nullptr && !external) {
        // Buffers are byte arrays: every element type the tensor carries is trivially
        // destructible, and hosts hand over owned buffers allocated the same way.
        delete[] static_cast<uint8_t*>(data);
    }
    data = nullptr;
}

void BasicTensor::dealloc() noexcept {
    releaseBuffer();
    name.clear();
    shape.clear();
    quant_params.axis = -1;
    quant_params.scales.assign(1, quant_params_t::scale_t{});
    id = -1;
    external = false;
    element_count = 0;
    element_size = 0;
    element_type = nullptr;
}

TensorBufferSize tensorBufferSize(const std::vector<size_t>& shape, size_t elementSize) {
    TensorBufferSize size;
    size.elements = 1;
    bool overflow = false;
    for (size_t dimension : shape) {
        // The multiplication stands left of `||` so that it runs for every dimension, and one
        // overflow stays recorded: {2^32, 2^32, 0} wraps to 0 and is still refused, whereas {0,
        // 2^32, 2^32} gives 0 elements.
        overflow = __builtin_mul_overflow(size.elements, dimension, &size.elements) || overflow;
    }
    overflow = __builtin_mul_overflow(size.elements, elementSize, &size.bytes) || overflow;
    if (overflow) {
        throw std::bad_array_new_length();
    }
    return size;
}

void BasicTensor::allocate(int32_t newId, const std::string& newName,
                           const std::vector<size_t>& newShape,
                           const quant_params_t& newQuantParams, size_t elementSize,
                           const std::type_info& elementType, bool zeroFill) {
    // The old buffer goes first, as in `dealloc`; the other fields are assigned over rather than
    // cleared first, because the arguments may be this tensor's own name, shape and parameters.
    releaseBuffer();
    TensorBufferSize size;
    std::unique_ptr<uint8_t[]> buffer;
    try {
        size = tensorBufferSize(newShape, elementSize);
        // `buffer` owns the bytes until the copies below have succeeded, so an exception frees
        // them while `data` is still null. The `()` form zeroes them.
        buffer.reset(zeroFill ? new uint8_t[size.bytes]() : new uint8_t[size.bytes]);
        name = newName;
        shape = newShape;
        quant_params = newQuantParams;
    } catch (...) {
        dealloc();
        throw;
    }
    id = newId;
    element_count = size.elements;
    element_size = elementSize;
    element_type = &elementType;
    data = buffer.release();
    // `releaseBuffer` leaves this flag as it was; a tensor that had referred to a foreign buffer
    // would otherwise never free the new one.
    external = false;
}

// Overwrites `data` without freeing it, so the target must hold no owned buffer: the move
// constructor starts empty and move assignment calls `dealloc` first.
void BasicTensor::takeOver(BasicTensor& other) noexcept {
    id = std::exchange(other.id, -1);
    name = std::move(other.name);
    // A moved-from string has unspecified content, so it is emptied explicitly.
    other.name.clear();
    shape = std::move(other.shape);
    other.shape.clear();
    quant_params.axis = std::exchange(other.quant_params.axis, -1);
    quant_params.scales = std::move(other.quant_params.scales);
    other.quant_params.scales.clear();
    data = std::exchange(other.data, nullptr);
    external = std::exchange(other.external, false);
    element_count = std::exchange(other.element_count, 0);
    element_size = std::exchange(other.element_size, 0);
    element_type = std::exchange(other.element_type, nullptr);
    storage = std::move(other.storage);
}

}  // namespace QV
