#pragma once
/// The copy loops behind `pad_tensor` and `depad_tensor`, in a portable, an AVX2 and an AVX-512
/// variant.
/// Private to the padding code, its tests and its benchmark.

#include <cstddef>
#include <cstdint>

namespace AxeleraPadding {

/// Sizes of a dense N, H, W, C tensor of one byte per element.
struct Shape4 {
    size_t n = 0;
    size_t h = 0;
    size_t w = 0;
    size_t c = 0;
};

/// One variant of the inner loops. Each works on a run of consecutive pixels and reads and writes
/// only inside that run, so the caller's buffer bounds are the only bounds. Values are shifted by
/// flipping their top bit (unsigned v becomes signed v - 128 and back).
struct PaddingKernels {
    /// "portable", "avx2" or "avx512".
    const char* name;
    /// dst[i] = src[i] ^ 0x80 for i < count; the ranges do not overlap.
    void (*flipCopy)(uint8_t* dst, const uint8_t* src, size_t count);
    /// Turns `pixels` 3-byte host pixels into 4-byte device pixels (r, g, b shifted, then 127),
    /// each device pixel written as one 32-bit word.
    void (*rgbToFourChannels)(uint8_t* dst, const uint8_t* src, size_t pixels);
    /// Turns `pixels` host pixels of `channels` bytes into device pixels of before + channels +
    /// after bytes: `before` zeros, the shifted data, 127 when `after` >= 1, then zeros. Writes
    /// every byte of the device pixels.
    void (*padPixels)(uint8_t* dst, const uint8_t* src, size_t pixels, size_t channels,
                      size_t before, size_t after);
    /// The reverse of `padPixels`: reads only the data bytes of each device pixel.
    void (*depadPixels)(uint8_t* dst, const uint8_t* src, size_t pixels, size_t channels,
                        size_t before, size_t after);
};

/// The variant every x86-64 processor runs (SSE2 and 64-bit words; plain bytes elsewhere).
const PaddingKernels& portableKernels();
/// The AVX2 variant, or null when this processor (or build target) lacks AVX2.
const PaddingKernels* avx2Kernels();
/// The AVX-512 variant (F, BW and VBMI besides AVX2 and BMI2), or null when this processor (or
/// build target) lacks them.
const PaddingKernels* avx512Kernels();
/// The fastest variant this processor runs, chosen once (thread-safe).
const PaddingKernels& activeKernels();

/// Writes the whole device tensor of a host tensor of `hostShape` surrounded by `padding` (8
/// entries: before and after N, H, W, C), front to back: zeros for the padding, the shifted host
/// bytes, 127 as the first trailing channel byte of each pixel when padding[7] >= 1. With
/// `dedicatedRgb`, 3-channel images with padding[6] == 0 and padding[7] == 1 go through
/// `rgbToFourChannels`; without it they take the general per-pixel loop. The caller has checked
/// the shapes and buffer sizes.
void padWalk(const PaddingKernels& kernels, const uint8_t* host, const Shape4& hostShape,
             uint8_t* device, const size_t* padding, bool dedicatedRgb);

/// Writes the whole host tensor of `hostShape` from its device tensor surrounded by `padding`,
/// front to back, shifting every value back; padding bytes of the device tensor are not read.
/// The caller has checked the shapes and buffer sizes.
void depadWalk(const PaddingKernels& kernels, const uint8_t* device, const Shape4& hostShape,
               uint8_t* host, const size_t* padding);

}  // namespace AxeleraPadding
