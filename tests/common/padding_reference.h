#pragma once
/// The reference for the Metis back end's padding, which the padding tests and the padding fuzz
/// target compare the copy loops with: a device tensor and a host tensor recomputed element by
/// element from the index formulas of the two layouts (N, H, W, C, one byte per element).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace QVTest {

/// The elements of `shape` (the product of its sizes).
inline size_t elementCount(const std::vector<size_t>& shape) {
    size_t count = 1;
    for (const size_t dimension : shape) {
        count *= dimension;
    }
    return count;
}

/// The device shape of a host tensor of rank 4 surrounded by `padding` (8 entries: before and
/// after N, H, W, C).
inline std::vector<size_t> paddedShape(const std::vector<size_t>& host,
                                       const std::vector<size_t>& padding) {
    std::vector<size_t> device(4);
    for (size_t d = 0; d < 4; ++d) {
        device[d] = padding[2 * d] + host[d] + padding[2 * d + 1];
    }
    return device;
}

/// Device byte of host element (n, h, w, c): (((p0 + n)H' + p2 + h)W' + p4 + w)C' + p6 + c.
inline size_t paddedIndex(const std::vector<size_t>& device, const std::vector<size_t>& p, size_t n,
                          size_t h, size_t w, size_t c) {
    return (((p[0] + n) * device[1] + p[2] + h) * device[2] + p[4] + w) * device[3] + p[6] + c;
}

/// Host byte of element (n, h, w, c).
inline size_t denseIndex(const std::vector<size_t>& host, size_t n, size_t h, size_t w, size_t c) {
    return ((n * host[1] + h) * host[2] + w) * host[3] + c;
}

/// The device tensor of `hostBytes` (a host tensor of shape `host`) padded by `p`: every value
/// shifted by -128, the first trailing channel-padding byte of each pixel 127, every other
/// padding byte 0.
inline std::vector<uint8_t> referencePad(const std::vector<uint8_t>& hostBytes,
                                         const std::vector<size_t>& host,
                                         const std::vector<size_t>& p) {
    const std::vector<size_t> device = paddedShape(host, p);
    std::vector<uint8_t> deviceBytes(elementCount(device), 0);
    for (size_t n = 0; n < host[0]; ++n) {
        for (size_t h = 0; h < host[1]; ++h) {
            for (size_t w = 0; w < host[2]; ++w) {
                for (size_t c = 0; c < host[3]; ++c) {
                    deviceBytes[paddedIndex(device, p, n, h, w, c)] =
                        static_cast<uint8_t>(hostBytes[denseIndex(host, n, h, w, c)] ^ 0x80U);
                }
                if (p[7] >= 1) {
                    deviceBytes[paddedIndex(device, p, n, h, w, host[3])] = 127;
                }
            }
        }
    }
    return deviceBytes;
}

/// The host tensor of shape `host` in `deviceBytes` (padded by `p`), every value shifted back by
/// +128.
inline std::vector<uint8_t> referenceDepad(const std::vector<uint8_t>& deviceBytes,
                                           const std::vector<size_t>& host,
                                           const std::vector<size_t>& p) {
    const std::vector<size_t> device = paddedShape(host, p);
    std::vector<uint8_t> hostBytes(elementCount(host));
    for (size_t n = 0; n < host[0]; ++n) {
        for (size_t h = 0; h < host[1]; ++h) {
            for (size_t w = 0; w < host[2]; ++w) {
                for (size_t c = 0; c < host[3]; ++c) {
                    hostBytes[denseIndex(host, n, h, w, c)] = static_cast<uint8_t>(
                        deviceBytes[paddedIndex(device, p, n, h, w, c)] ^ 0x80U);
                }
            }
        }
    }
    return hostBytes;
}

}  // namespace QVTest
