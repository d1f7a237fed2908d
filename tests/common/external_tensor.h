#pragma once
/// Host frames as tensors: a buffer the test owns, handed in the way hosts do.

#include "qv_tensor.h"

#include <cstddef>
#include <cstdint>
#include <typeinfo>
#include <utility>
#include <vector>

namespace QVTest {

/// A uint8 tensor over `bytes` with `shape`, marked external, so nothing that takes it frees the
/// buffer; `bytes` must outlive every use of the tensor.
inline QV::BasicTensor externalTensor(std::vector<uint8_t>& bytes, std::vector<size_t> shape) {
    QV::BasicTensor tensor;
    tensor.shape = std::move(shape);
    tensor.data = bytes.data();
    tensor.external = true;
    tensor.element_count = bytes.size();
    tensor.element_size = 1;
    tensor.element_type = &typeid(uint8_t);
    return tensor;
}

}  // namespace QVTest
