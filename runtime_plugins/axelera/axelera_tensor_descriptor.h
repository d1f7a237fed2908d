#pragma once
/// How one model input or output on a Metis core relates to the tensor the host exchanges: the
/// padded device shape, the padding around the host tensor and the quantisation handed out.

#include "axelera_host_shape.h"
#include "qv_tensor.h"

#include <cstddef>
#include <vector>

/// The rank of the tensors the back end pads and de-pads: N, H, W, C.
inline constexpr size_t kAxeleraTensorRank = 4;
/// The entries of a padding vector: the elements before and after each dimension.
inline constexpr size_t kAxeleraPaddingLength = 2 * kAxeleraTensorRank;

/// One model tensor as the loaded model describes it. Built when a model loads and read by input
/// padding, the device call and output de-padding; never changed while the model is loaded.
struct TensorDescriptor {
    /// The device tensor's shape as the library reports it, padding included (N, H, W, C).
    std::vector<size_t> shape;
    /// Exactly kAxeleraPaddingLength entries once loaded: entries 2d and 2d+1 are the elements
    /// added before and after dimension d (0 N, 1 H, 2 W, 3 C) around the host tensor.
    std::vector<size_t> padding;
    /// Quantisation given to tensors built from this descriptor; inputs keep the default
    /// (axis -1, one pair {1.0, 0}), outputs get theirs from the model's manifest.
    QV::BasicTensor::quant_params_t quant;
};
