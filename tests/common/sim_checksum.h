#pragma once
/// The checksum H of the simulator's "checksum" output, recomputed on the test side from the rule
/// in sim/README.md rather than from the simulator's code.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace QVTest {

inline uint64_t simulatorChecksum(const std::vector<std::vector<uint8_t>>& buffers) {
    auto mix = [](uint64_t h, uint64_t w) {
        h = (h ^ w) * 0x100000001b3ULL;
        return h ^ (h >> 32);
    };
    uint64_t h = 0xcbf29ce484222325ULL;
    for (const std::vector<uint8_t>& buffer : buffers) {
        for (size_t offset = 0; offset < buffer.size(); offset += 8) {
            uint64_t word = 0;
            std::memcpy(&word, buffer.data() + offset, std::min<size_t>(8, buffer.size() - offset));
            h = mix(h, word);
        }
        h = mix(h, buffer.size());
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

}  // namespace QVTest
