#pragma once
/// The checksum H of the simulator's "checksum" output, recomputed on the test side from the rule
/// in sim/README.md rather than from the simulator's code: byte by byte, so that it holds
/// whatever the machine's byte order.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace QVTest {

inline uint64_t simulatorChecksum(const std::vector<std::vector<uint8_t>>& buffers) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    const auto mix = [&hash](uint64_t word) {
        hash = (hash ^ word) * 0x100000001b3ULL;
        hash ^= hash >> 32;
    };
    for (const std::vector<uint8_t>& buffer : buffers) {
        for (size_t group = 0; group < buffer.size(); group += 8) {
            uint64_t word = 0;
            for (size_t k = 0; k < 8 && group + k < buffer.size(); ++k) {
                word |= uint64_t{buffer[group + k]} << (8 * k);
            }
            mix(word);
        }
        mix(buffer.size());
    }
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdULL;
    hash ^= hash >> 33;
    hash *= 0xc4ceb9fe1a85ec53ULL;
    hash ^= hash >> 33;
    return hash;
}

/// The output bytes of a checksum operation of `size` bytes: H's bytes, lowest first, repeated.
inline std::vector<uint8_t> checksumBytes(uint64_t hash, size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t index = 0; index < size; ++index) {
        bytes[index] = static_cast<uint8_t>(hash >> (8 * (index % 8)));
    }
    return bytes;
}

}  // namespace QVTest
