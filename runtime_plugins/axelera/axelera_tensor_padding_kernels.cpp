// The padding kernels' dispatch: the variant this processor runs, and the walks over a tensor
// that call the chosen variant's loops for each run of pixels. Built for the baseline instruction
// set; the variants live in axelera_tensor_padding_<set>.cpp.
#include "axelera_tensor_padding_kernels.h"

#include "axelera_tensor_padding_variants.h"

#include <cstring>

namespace AxeleraPadding {

namespace {

// One run of consecutive host pixels: the innermost loop of the walk, picked per padding.
inline void padRun(const PaddingKernels& kernels, uint8_t* dst, const uint8_t* src, size_t pixels,
                   size_t channels, const size_t* padding, bool dedicatedRgb) {
    // With no channel padding a device pixel has the same bytes as a host pixel, so the run
    // collapses to one flat copy: 10 pixels of 3 channels are a single 30-byte flip-copy, whatever
    // the channel count.
    if (padding[6] == 0 && padding[7] == 0) {
        kernels.flipCopy(dst, src, pixels * channels);
    } else if (dedicatedRgb && channels == 3 && padding[6] == 0 && padding[7] == 1) {
        kernels.rgbToFourChannels(dst, src, pixels);
    } else {
        // Takes every other channel padding, and also the 3-to-4-channel case when `dedicatedRgb`
        // is false; the bytes written are the same either way, only the loop differs.
        kernels.padPixels(dst, src, pixels, channels, padding[6], padding[7]);
    }
}

// Here `dst` is the host side and `src` the device side. The kernel table has no dedicated RGB
// loop for this direction, so 4-byte device pixels go through `depadPixels` too.
inline void depadRun(const PaddingKernels& kernels, uint8_t* dst, const uint8_t* src, size_t pixels,
                     size_t channels, const size_t* padding) {
    if (padding[6] == 0 && padding[7] == 0) {
        kernels.flipCopy(dst, src, pixels * channels);
    } else {
        kernels.depadPixels(dst, src, pixels, channels, padding[6], padding[7]);
    }
}

}  // namespace

const PaddingKernels& portableKernels() {
    return variants::kPortable;
}

const PaddingKernels* avx2Kernels() {
#if defined(QV_PADDING_HAVE_X86_VARIANTS)
    // The function-local static runs the processor query on the first call only, and C++ makes
    // that initialisation thread-safe.
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return supported ? &variants::kAvx2 : nullptr;
#else
    return nullptr;
#endif
}

const PaddingKernels* avx512Kernels() {
#if defined(QV_PADDING_HAVE_X86_VARIANTS)
    static const bool supported = [] {
        // Fills in the processor data that the `__builtin_cpu_supports` calls below read.
        __builtin_cpu_init();
        // The variant runs the AVX2 loops too.
        return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("avx512f") != 0 &&
               __builtin_cpu_supports("avx512bw") != 0 &&
               __builtin_cpu_supports("avx512vbmi") != 0 && __builtin_cpu_supports("bmi2") != 0;
    }();
    return supported ? &variants::kAvx512 : nullptr;
#else
    return nullptr;
#endif
}

const PaddingKernels& activeKernels() {
    // Tried from widest to narrowest, ending with the portable table, so the reference always
    // binds. Asking each getter twice costs little, since each keeps its answer in its own static.
    static const PaddingKernels& kernels = avx512Kernels() != nullptr ? *avx512Kernels()
                                           : avx2Kernels() != nullptr ? *avx2Kernels()
                                                                      : portableKernels();
    return kernels;
}

void padWalk(const PaddingKernels& kernels, const uint8_t* host, const Shape4& hostShape,
             uint8_t* device, const size_t* padding, bool dedicatedRgb) {
    const size_t deviceChannels = padding[6] + hostShape.c + padding[7];
    const size_t deviceRowBytes = (padding[4] + hostShape.w + padding[5]) * deviceChannels;
    // For rows of 3 RGB pixels with padding[5] = 1 and padding[7] = 1, a device pixel has 4 bytes
    // and a row (3 + 1) * 4 = 16; two such rows without row padding make a 32-byte image.
    const size_t deviceImageBytes = (padding[2] + hostShape.h + padding[3]) * deviceRowBytes;
    // A tensor without bytes may have no buffer at all, so empty fills do not touch the pointer.
    auto zeros = [&device](size_t bytes) {
        if (bytes != 0) {
            std::memset(device, 0, bytes);
            device += bytes;
        }
    };
    // Without column padding the rows of one image are one run in both layouts.
    const bool rowsJoin = padding[4] == 0 && padding[5] == 0;

    // `device` is a write cursor that `zeros` moves through its reference capture, so the fills
    // and runs must stay in layout order. Padding of N, H and W is zeroed here, while channel
    // padding is written by `padRun` as part of each pixel.
    zeros(padding[0] * deviceImageBytes);
    for (size_t n = 0; n < hostShape.n; ++n) {
        zeros(padding[2] * deviceRowBytes);
        if (rowsJoin) {
            // A run stops at the end of an image because padding[2] and padding[3] may put rows
            // between two images.
            const size_t pixels = hostShape.h * hostShape.w;
            padRun(kernels, device, host, pixels, hostShape.c, padding, dedicatedRgb);
            device += pixels * deviceChannels;
            host += pixels * hostShape.c;
        } else {
            for (size_t h = 0; h < hostShape.h; ++h) {
                zeros(padding[4] * deviceChannels);
                padRun(kernels, device, host, hostShape.w, hostShape.c, padding, dedicatedRgb);
                device += hostShape.w * deviceChannels;
                host += hostShape.w * hostShape.c;
                zeros(padding[5] * deviceChannels);
            }
        }
        zeros(padding[3] * deviceRowBytes);
    }
    zeros(padding[1] * deviceImageBytes);
}

void depadWalk(const PaddingKernels& kernels, const uint8_t* device, const Shape4& hostShape,
               uint8_t* host, const size_t* padding) {
    const size_t deviceChannels = padding[6] + hostShape.c + padding[7];
    const size_t deviceRowBytes = (padding[4] + hostShape.w + padding[5]) * deviceChannels;
    const size_t deviceImageBytes = (padding[2] + hostShape.h + padding[3]) * deviceRowBytes;
    const bool rowsJoin = padding[4] == 0 && padding[5] == 0;

    // Padding is stepped over, not read, by moving the cursor in the same order as `padWalk`
    // writes. padding[1] needs no step, as nothing is read after the last image.
    device += padding[0] * deviceImageBytes;
    for (size_t n = 0; n < hostShape.n; ++n) {
        device += padding[2] * deviceRowBytes;
        if (rowsJoin) {
            const size_t pixels = hostShape.h * hostShape.w;
            depadRun(kernels, host, device, pixels, hostShape.c, padding);
            device += pixels * deviceChannels;
            host += pixels * hostShape.c;
        } else {
            for (size_t h = 0; h < hostShape.h; ++h) {
                device += padding[4] * deviceChannels;
                depadRun(kernels, host, device, hostShape.w, hostShape.c, padding);
                // Passes the row's pixels and its right padding in one step: with w = 3,
                // padding[5] = 1 and 4 device channels the cursor moves 16 bytes, while `host`
                // moves 9 for 3 host channels.
                device += (hostShape.w + padding[5]) * deviceChannels;
                host += hostShape.w * hostShape.c;
            }
        }
        device += padding[3] * deviceRowBytes;
    }
}

}  // namespace AxeleraPadding
