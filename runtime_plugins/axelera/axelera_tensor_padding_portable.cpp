// The portable padding kernels: SSE2 and 64-bit words, which every x86-64 processor runs, or plain
// bytes elsewhere. Built for the baseline instruction set.
#include "axelera_tensor_padding_loops.h"
#include "axelera_tensor_padding_variants.h"

namespace AxeleraPadding {

namespace {

void flipCopyPortable(uint8_t* dst, const uint8_t* src, size_t count) {
    flipCopyPortableInline(dst, src, count);
}

// Four pixels per step from three 32-bit words, so exactly 12 host bytes are read per step.
void rgbToFourChannelsPortable(uint8_t* dst, const uint8_t* src, size_t pixels) {
    size_t done = 0;
    for (; done + 4 <= pixels; done += 4) {
        const uint32_t w0 = load32(src);
        const uint32_t w1 = load32(src + 4);
        const uint32_t w2 = load32(src + 8);
        const uint32_t p0 = w0 & 0x00FFFFFFU;
        const uint32_t p1 = (w0 >> 24) | (w1 & 0x0000FFFFU) << 8;
        const uint32_t p2 = (w1 >> 16) | (w2 & 0x000000FFU) << 16;
        const uint32_t p3 = w2 >> 8;
        store64(dst, (static_cast<uint64_t>(p1 ^ kRgbPixelBias) << 32) | (p0 ^ kRgbPixelBias));
        store64(dst + 8, (static_cast<uint64_t>(p3 ^ kRgbPixelBias) << 32) | (p2 ^ kRgbPixelBias));
        src += 12;
        dst += 16;
    }
    rgbPixels(dst, src, pixels - done);
}

}  // namespace

constinit const PaddingKernels variants::kPortable{
    "portable", flipCopyPortable, rgbToFourChannelsPortable, padPixelsWith<flipCopyPortableInline>,
    depadPixelsWith<flipCopyPortableInline>};

}  // namespace AxeleraPadding
