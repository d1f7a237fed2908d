#pragma once
/// How a Metis tensor's host shape follows from its device shape and padding: the one rule by
/// which the back end checks a manifest, pads inputs and de-pads outputs, and by which qvrun
/// tells a model's host input shape. Header-only, free of the back end's other headers.

#include <cstddef>
#include <vector>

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
