#include "axelera_buffer_pool.h"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

AxeleraBufferPool::AxeleraBufferPool(size_t maxBlocks) : capacity(maxBlocks), blocks(maxBlocks) {}

AxeleraBufferPool::~AxeleraBufferPool() {
    release();
}

uint8_t* AxeleraBufferPool::take(size_t bytes) noexcept {
    std::lock_guard<std::mutex> guard(blocksMutex);
    // The newest block first: it is the one most likely still in the cache.
    for (size_t i = held; i-- > 0;) {
        if (blocks[i].bytes == bytes) {
            uint8_t* memory = blocks[i].memory;
            std::move(blocks.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                      blocks.begin() + static_cast<std::ptrdiff_t>(held),
                      blocks.begin() + static_cast<std::ptrdiff_t>(i));
            --held;
            return memory;
        }
    }
    return nullptr;
}

void AxeleraBufferPool::allocate(QV::BasicTensor& tensor, int32_t id, const std::string& name,
                                 const std::vector<size_t>& shape,
                                 const QV::BasicTensor::quant_params_t& quantParams,
                                 size_t elementSize, const std::type_info& elementType) {
    // The old buffer goes first, as `BasicTensor::alloc` does; the other fields are assigned over
    // rather than cleared, since the arguments may be the tensor's own fields.
    recycle(tensor);
    tensor.data = nullptr;
    QV::TensorBufferSize size;
    std::unique_ptr<uint8_t[]> buffer;
    try {
        size = QV::tensorBufferSize(shape, elementSize);
        buffer.reset(acquire(size.bytes));
        tensor.name = name;
        tensor.shape = shape;
        tensor.quant_params = quantParams;
    } catch (...) {
        tensor.dealloc();
        throw;
    }
    tensor.id = id;
    tensor.element_count = size.elements;
    tensor.element_size = elementSize;
    tensor.element_type = &elementType;
    tensor.data = buffer.release();
    tensor.external = false;
}

uint8_t* AxeleraBufferPool::acquire(size_t bytes) {
    uint8_t* memory = bytes != 0 ? take(bytes) : nullptr;
    // An array allocation, so that a tensor that never comes back frees it as its own.
    return memory != nullptr ? memory : new uint8_t[bytes];
}

void AxeleraBufferPool::recycle(QV::BasicTensor& tensor) noexcept {
    if (tensor.data == nullptr || tensor.external) {
        return;
    }
    // An owned buffer holds exactly `byteSize()` bytes (the tensor record's rule for owned
    // buffers), so that is the size it is reused for.
    const Block released{static_cast<uint8_t*>(tensor.data), tensor.byteSize()};
    tensor.data = nullptr;
    if (released.bytes == 0 || capacity == 0) {
        delete[] released.memory;
        return;
    }
    uint8_t* evicted = nullptr;
    {
        std::lock_guard<std::mutex> guard(blocksMutex);
        if (held == capacity) {
            evicted = blocks.front().memory;
            std::move(blocks.begin() + 1, blocks.end(), blocks.begin());
            --held;
        }
        blocks[held++] = released;
    }
    delete[] evicted;
}

void AxeleraBufferPool::release() noexcept {
    // Rare (cleanup), so the blocks are freed under the mutex rather than gathered elsewhere.
    std::lock_guard<std::mutex> guard(blocksMutex);
    for (size_t i = 0; i < held; ++i) {
        delete[] blocks[i].memory;
    }
    held = 0;
}

void AxeleraBufferPool::recycle(QV::BasicTensorVector& tensors) noexcept {
    for (QV::BasicTensor& tensor : tensors) {
        recycle(tensor);
    }
}

size_t AxeleraBufferPool::heldBlocks() const {
    std::lock_guard<std::mutex> guard(blocksMutex);
    return held;
}
