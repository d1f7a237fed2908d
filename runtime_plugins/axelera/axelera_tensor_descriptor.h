#pragma once
/// How one model input or output on a Metis core relates to the tensor the host exchanges: the
/// padded device shape, the padding around the host tensor and the quantisation handed out.

#include "qv_tensor.h"

#include <cstddef>
#include <vector>

/// One model tensor as the loaded model describes it. Built when a model loads and read by input
/// padding, the device call and output de-padding; never changed while the model is loaded.
struct TensorDescriptor {
    /// The device tensor's shape as the library reports it, padding included (N, H, W, C).
    std::vector<size_t> shape;
    /// Exactly 8 entries once loaded: entries 2d and 2d+1 are the elements added before and after
    /// dimension d (0 N, 1 H, 2 W, 3 C) around the host tensor.
    std::vector<size_t> padding;
    /// Quantisation given to tensors built from this descriptor; inputs keep the default
    /// (axis -1, one pair {1.0, 0}), outputs get theirs from the model's manifest.
    QV::BasicTensor::quant_params_t quant;
};

/// The host size of dimension `d` that `padding` leaves of `deviceShape`: deviceShape[d] −
/// padding[2d] − padding[2d+1]. True when the padding fits in the dimension; false when it
/// exceeds it (an overflowing sum included), `hostSize` then holding the unsigned wrap-around of
/// that difference. `padding` holds at least 2d + 2 entries and `deviceShape` more than d. The one
/// rule by which the manifest check, input padding and output de-padding relate the shapes.
inline bool axeleraHostSize(const std::vector<size_t>& deviceShape,
                            const std::vector<size_t>& padding, size_t d, size_t& hostSize) {
    size_t removed = 0;
    const bool fits = !__builtin_add_overflow(padding[2 * d], padding[2 * d + 1], &removed) &&
                      removed <= deviceShape[d];
    hostSize = deviceShape[d] - padding[2 * d] - padding[2 * d + 1];
    return fits;
}

/// The host shape that `padding` leaves of `deviceShape`, one size per dimension by
/// `axeleraHostSize`. `firstExceeded`, when given, is set to the first dimension the padding
/// exceeds, or to the rank when it fits in every one. `padding` holds at least 2 entries per
/// dimension.
inline std::vector<size_t> axeleraHostShape(const std::vector<size_t>& deviceShape,
                                            const std::vector<size_t>& padding,
                                            size_t* firstExceeded = nullptr) {
    std::vector<size_t> hostShape(deviceShape.size());
    size_t exceeded = deviceShape.size();
    for (size_t d = 0; d < deviceShape.size(); ++d) {
        if (!axeleraHostSize(deviceShape, padding, d, hostShape[d]) &&
            exceeded == deviceShape.size()) {
            exceeded = d;
        }
    }
    if (firstExceeded != nullptr) {
        *firstExceeded = exceeded;
    }
    return hostShape;
}
