// The AVX-512 padding kernels. The build compiles this file for AVX-512 F, BW and VBMI with BMI2;
// the dispatch hands its table out only on processors that run them all and AVX2.
//
// The variant (F and BW for byte masks, VBMI for byte permutes, BMI2 for the masks' bit
// counts) has a loop of its own for RGB images only: it stores one 64-byte vector per 16 pixels,
// on 64-byte boundaries, from 64-byte-aligned loads, and goes through the ends of a run with
// byte-masked loads and stores, which touch only the bytes their mask selects. Its other loops are
// the AVX2 ones. On AMD Zen 4, de-padding detector pixels one aligned 64-byte host vector at a
// time ran slower than the AVX2 straight-line pixels: by 5 to 15% with two loads merged under a
// mask at the pixel boundary, by more with one load and a two-source permute. The AVX2 pixels are
// about as fast there as a plain 64-byte flip-copy loop over the host bytes.
#include "axelera_tensor_padding_loops.h"
#include "axelera_tensor_padding_variants.h"

#if defined(QV_PADDING_HAVE_X86_VARIANTS)

#if !defined(__AVX512F__) || !defined(__AVX512BW__) || !defined(__AVX512VBMI__) || \
    !defined(__BMI2__)
#error "this file is built with the AVX-512 options of runtime_plugins/axelera/CMakeLists.txt"
#endif

#include <immintrin.h>

namespace AxeleraPadding {

namespace {

// The low `count` bits set, for count <= 64.
inline __mmask64 lowBytes(size_t count) {
    return _bzhi_u64(~0ULL, static_cast<unsigned>(count));
}

// The permute indices of 16 device pixels whose 48 host bytes start at byte `first` of a pair of
// source vectors: byte j is host byte first + 3 (j / 4) + j % 4; the fourth byte of each pixel
// repeats its first and is replaced by 127 in `rgbPlace`.
inline __m512i rgbSpread(unsigned first) {
    alignas(64) uint8_t index[64];
    for (unsigned j = 0; j < 64; ++j) {
        index[j] = static_cast<uint8_t>(first + 3 * (j / 4) + (j % 4 == 3 ? 0 : j % 4));
    }
    return _mm512_load_si512(index);
}

// (spread & 0x00FFFFFF) ^ bias in one ternary-logic step: the three data bytes of each pixel
// flipped, the fourth 0 ^ 0x7F.
inline __m512i rgbPlace(__m512i spreadBytes, __m512i keep, __m512i bias) {
    return _mm512_ternarylogic_epi32(spreadBytes, keep, bias, 0x6A);
}

// Up to 16 pixels with masked loads and stores: 3 * pixels bytes read, 4 * pixels written.
inline void rgbMaskedStep(uint8_t* dst, const uint8_t* src, size_t pixels, __m512i spread,
                          __m512i keep, __m512i bias) {
    const __m512i bytes = _mm512_maskz_loadu_epi8(lowBytes(3 * pixels), src);
    const __m512i spreadBytes = _mm512_maskz_permutexvar_epi8(~0ULL, spread, bytes);
    _mm512_mask_storeu_epi8(dst, lowBytes(4 * pixels), rgbPlace(spreadBytes, keep, bias));
}

// Groups of 64 pixels from aligned source vectors. A group's 192 host bytes start `phase` bytes
// into the vector at `block` and so span four vectors, the last of which is the next group's first.
// Output vector k takes host bytes 48k to 48k + 47 of the group, which lie in vectors
// (phase + 48k) / 64 and the one after; with phase in [16 Quarter, 16 Quarter + 16) that vector is
// (Quarter + 3k) / 4, known when compiling. Advances `block` and `to` past the groups done: those
// whose four vectors end inside the run, which ends at `end`.
template <unsigned Quarter>
inline void rgbAlignedGroups(uint8_t*& to, const uint8_t*& block, const uint8_t* end,
                             unsigned phase, __m512i keep, __m512i bias) {
    constexpr unsigned kFirst1 = (Quarter + 3) / 4;
    constexpr unsigned kFirst2 = (Quarter + 6) / 4;
    constexpr unsigned kFirst3 = (Quarter + 9) / 4;
    const __m512i spread0 = rgbSpread(phase);
    const __m512i spread1 = rgbSpread(phase + 48 - 64 * kFirst1);
    const __m512i spread2 = rgbSpread(phase + 96 - 64 * kFirst2);
    const __m512i spread3 = rgbSpread(phase + 144 - 64 * kFirst3);
    __m512i first = _mm512_load_si512(block);
    for (; block + 256 <= end; block += 192, to += 256) {
        const __m512i vectors[4] = {first, _mm512_load_si512(block + 64),
                                    _mm512_load_si512(block + 128), _mm512_load_si512(block + 192)};
        // With Quarter 3 the last output lies in vector 3 alone.
        constexpr unsigned kSecond3 = kFirst3 < 3 ? kFirst3 + 1 : 3;
        const __m512i out0 = _mm512_maskz_permutex2var_epi8(~0ULL, vectors[0], spread0, vectors[1]);
        const __m512i out1 =
            _mm512_maskz_permutex2var_epi8(~0ULL, vectors[kFirst1], spread1, vectors[kFirst1 + 1]);
        const __m512i out2 =
            _mm512_maskz_permutex2var_epi8(~0ULL, vectors[kFirst2], spread2, vectors[kFirst2 + 1]);
        const __m512i out3 =
            _mm512_maskz_permutex2var_epi8(~0ULL, vectors[kFirst3], spread3, vectors[kSecond3]);
        _mm512_storeu_si512(to, rgbPlace(out0, keep, bias));
        _mm512_storeu_si512(to + 64, rgbPlace(out1, keep, bias));
        _mm512_storeu_si512(to + 128, rgbPlace(out2, keep, bias));
        _mm512_storeu_si512(to + 192, rgbPlace(out3, keep, bias));
        first = vectors[3];
    }
}

// A head of up to 15 pixels brings the stores to a 64-byte boundary (when the target is 4-byte
// aligned, as device buffers are), and 16-pixel steps follow until the 64-byte block that holds
// the next host byte starts inside the run. Then 64 pixels per step from aligned loads, three per
// step, each source cache line loaded once: on Zen 4 a few per cent faster with cold caches than
// one unaligned load per 16 pixels, and as fast with hot ones. The last pixels go through masked
// steps.
void rgbToFourChannelsAvx512(uint8_t* dst, const uint8_t* src, size_t pixels) {
    const __m512i spread = rgbSpread(0);
    const __m512i keep = _mm512_set1_epi32(0x00FFFFFF);
    const __m512i bias = _mm512_set1_epi32(static_cast<int>(kRgbPixelBias));
    const auto runStart = reinterpret_cast<uintptr_t>(src);
    const auto address = reinterpret_cast<uintptr_t>(dst);
    size_t done = address % 4 == 0 ? ((64 - address % 64) % 64) / 4 : 0;
    done = pixels < done ? pixels : done;
    if (done != 0) {
        rgbMaskedStep(dst, src, done, spread, keep, bias);
    }
    while (done + 16 <= pixels && 3 * done < (runStart + 3 * done) % 64) {
        rgbMaskedStep(dst + 4 * done, src + 3 * done, 16, spread, keep, bias);
        done += 16;
    }
    const uint8_t* const end = src + 3 * pixels;
    // The block starts inside the run when the next host byte lies at least its phase into it.
    const auto phase = static_cast<unsigned>((runStart + 3 * done) % 64);
    if (3 * done >= phase && 3 * done - phase + 256 <= 3 * pixels) {
        const uint8_t* block = src + 3 * done - phase;
        const uint8_t* const firstBlock = block;
        uint8_t* to = dst + 4 * done;
        switch (phase / 16) {
            case 0:
                rgbAlignedGroups<0>(to, block, end, phase, keep, bias);
                break;
            case 1:
                rgbAlignedGroups<1>(to, block, end, phase, keep, bias);
                break;
            case 2:
                rgbAlignedGroups<2>(to, block, end, phase, keep, bias);
                break;
            default:
                rgbAlignedGroups<3>(to, block, end, phase, keep, bias);
                break;
        }
        done += static_cast<size_t>(block - firstBlock) / 3;
    }
    for (; done < pixels; done += 16) {
        rgbMaskedStep(dst + 4 * done, src + 3 * done, pixels - done < 16 ? pixels - done : 16,
                      spread, keep, bias);
    }
}

}  // namespace

constinit const PaddingKernels variants::kAvx512{"avx512", variants::flipCopyAvx2,
                                                 rgbToFourChannelsAvx512, variants::padPixelsAvx2,
                                                 variants::depadPixelsAvx2};

}  // namespace AxeleraPadding

#endif  // QV_PADDING_HAVE_X86_VARIANTS
