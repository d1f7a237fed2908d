#pragma once
/// The loops the padding kernels of several instruction sets share: word loads and stores, the
/// portable flip-copy, the per-pixel padding and de-padding loops around a flip-copy of the
/// variant's own, and the small-pixel loop. Included only by the kernel files
/// (axelera_tensor_padding_<set>.cpp), each of which the build compiles for its instruction set.
///
/// Everything here has internal linkage, so that each kernel file keeps the copy compiled for its
/// own instruction set: an inline function of external linkage would be one definition for the
/// whole program, and the linker could hand a baseline file the copy compiled with AVX2.

#include "axelera_tensor_padding_kernels.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace AxeleraPadding {

// Device pixels are assembled as little-endian words (r in the lowest byte).
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr uint8_t kFlip = 0x80;
constexpr uint64_t kFlip64 = 0x8080808080808080ULL;
constexpr uint32_t kFlip32 = 0x80808080U;
constexpr uint8_t kChannelMarker = 127;
// Three shifted bytes and the 127 byte of one device pixel: 0 ^ 0x7F = 127 in the top byte.
constexpr uint32_t kRgbPixelBias = 0x7F808080U;

inline uint32_t load32(const uint8_t* source) {
    uint32_t word;
    std::memcpy(&word, source, sizeof(word));
    return word;
}

inline uint64_t load64(const uint8_t* source) {
    uint64_t word;
    std::memcpy(&word, source, sizeof(word));
    return word;
}

inline void store32(uint8_t* target, uint32_t word) {
    std::memcpy(target, &word, sizeof(word));
}

inline void store64(uint8_t* target, uint64_t word) {
    std::memcpy(target, &word, sizeof(word));
}

// Short copies use two overlapping words instead of a byte loop: both words come from the source,
// so the bytes written twice get the same value.
inline void flipCopyShort(uint8_t* dst, const uint8_t* src, size_t count) {
    if (count >= 8) {
        const uint64_t first = load64(src) ^ kFlip64;
        const uint64_t last = load64(src + count - 8) ^ kFlip64;
        store64(dst, first);
        store64(dst + count - 8, last);
    } else if (count >= 4) {
        const uint32_t first = load32(src) ^ kFlip32;
        const uint32_t last = load32(src + count - 4) ^ kFlip32;
        store32(dst, first);
        store32(dst + count - 4, last);
    } else {
        for (size_t i = 0; i < count; ++i) {
            dst[i] = static_cast<uint8_t>(src[i] ^ kFlip);
        }
    }
}

inline void flipCopyPortableInline(uint8_t* dst, const uint8_t* src, size_t count) {
#if defined(__SSE2__)
    if (count >= 16) {
        const __m128i flip = _mm_set1_epi8(static_cast<char>(kFlip));
        size_t offset = 0;
        for (; offset + 16 <= count; offset += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + offset));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + offset), _mm_xor_si128(bytes, flip));
        }
        if (offset < count) {
            const __m128i bytes =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + count - 16));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + count - 16),
                             _mm_xor_si128(bytes, flip));
        }
        return;
    }
#else
    if (count >= 16) {
        size_t offset = 0;
        for (; offset + 8 <= count; offset += 8) {
            store64(dst + offset, load64(src + offset) ^ kFlip64);
        }
        if (offset < count) {
            store64(dst + count - 8, load64(src + count - 8) ^ kFlip64);
        }
        return;
    }
#endif
    flipCopyShort(dst, src, count);
}

inline void rgbPixels(uint8_t* dst, const uint8_t* src, size_t pixels) {
    for (size_t i = 0; i < pixels; ++i) {
        const uint32_t word = static_cast<uint32_t>(src[0]) | static_cast<uint32_t>(src[1]) << 8 |
                              static_cast<uint32_t>(src[2]) << 16;
        store32(dst, word ^ kRgbPixelBias);
        src += 3;
        dst += 4;
    }
}

// Device pixels of at most 8 bytes are built whole in one 64-bit word: shifted data, zeros and the
// 127 byte. While 8-byte loads and stores stay inside the run, each word is stored with 8 bytes,
// spilling into the next pixel, which its own store then overwrites; the pixels near the end of
// the run are read and written with their exact sizes, so nothing outside the run is touched.
inline void padSmallPixels(uint8_t* dst, const uint8_t* src, size_t pixels, size_t channels,
                           size_t before, size_t after) {
    const size_t stride = before + channels + after;
    const uint64_t dataMask = channels >= 8 ? ~0ULL : (1ULL << (8 * channels)) - 1;
    const uint64_t flip = kFlip64 & dataMask;
    const uint64_t marker =
        after != 0 ? static_cast<uint64_t>(kChannelMarker) << (8 * (before + channels)) : 0;
    const size_t shift = 8 * before;
    // Pixel i may load 8 bytes while i * channels + 8 <= the run's host bytes, and store 8 bytes
    // while i * stride + 8 <= the run's device bytes.
    const size_t hostBytes = pixels * channels;
    const size_t deviceBytes = pixels * stride;
    const size_t loadable = channels == 0 || hostBytes < 8 ? 0 : (hostBytes - 8) / channels + 1;
    const size_t storable = deviceBytes < 8 ? 0 : (deviceBytes - 8) / stride + 1;
    const size_t wide = loadable < storable ? loadable : storable;
    for (size_t i = 0; i < wide; ++i) {
        store64(dst, (((load64(src) & dataMask) ^ flip) << shift) | marker);
        src += channels;
        dst += stride;
    }
    for (size_t i = wide; i < pixels; ++i) {
        uint64_t bytes = 0;
        if (channels != 0) {
            std::memcpy(&bytes, src, channels);
        }
        const uint64_t word = (((bytes & dataMask) ^ flip) << shift) | marker;
        std::memcpy(dst, &word, stride);
        src += channels;
        dst += stride;
    }
}

/// A flip-copy of `count` bytes, as `PaddingKernels::flipCopy`.
using FlipCopy = void (*)(uint8_t* dst, const uint8_t* src, size_t count);

// `PaddingKernels::padPixels` with `Copy` for each pixel's data; pixels of at most 8 bytes are
// built in one word instead.
template <FlipCopy Copy>
inline void padPixelsWith(uint8_t* dst, const uint8_t* src, size_t pixels, size_t channels,
                          size_t before, size_t after) {
    const size_t stride = before + channels + after;
    if (stride <= 8) {
        padSmallPixels(dst, src, pixels, channels, before, after);
        return;
    }
    // Only padding beyond the marker byte needs zeros; clearing the run first is cheaper than a
    // small fill per pixel and the run is still in cache when the data goes over it.
    if ((before != 0 || after > 1) && pixels != 0) {
        std::memset(dst, 0, pixels * stride);
    }
    for (size_t i = 0; i < pixels; ++i) {
        Copy(dst + before, src, channels);
        if (after != 0) {
            dst[before + channels] = kChannelMarker;
        }
        src += channels;
        dst += stride;
    }
}

// `PaddingKernels::depadPixels` with `Copy` for each pixel's data.
template <FlipCopy Copy>
inline void depadPixelsWith(uint8_t* dst, const uint8_t* src, size_t pixels, size_t channels,
                            size_t before, size_t after) {
    const size_t stride = before + channels + after;
    src += before;
    for (size_t i = 0; i < pixels; ++i) {
        Copy(dst, src, channels);
        src += stride;
        dst += channels;
    }
}

}  // namespace

}  // namespace AxeleraPadding
