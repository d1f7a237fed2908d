// The AVX2 padding kernels. The build compiles this file for AVX2; the dispatch hands its table
// out only on processors that run AVX2.
#include "axelera_tensor_padding_loops.h"
#include "axelera_tensor_padding_variants.h"

#if defined(QV_PADDING_HAVE_X86_VARIANTS)

#if !defined(__AVX2__)
#error "this file is built with -mavx2 (runtime_plugins/axelera/CMakeLists.txt)"
#endif

#include <immintrin.h>

namespace AxeleraPadding {

namespace {

inline __m256i flip32(const uint8_t* src) {
    return _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)),
                            _mm256_set1_epi8(static_cast<char>(kFlip)));
}

inline void store256(uint8_t* dst, __m256i bytes) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), bytes);
}

// A copy of at least 32 bytes ends with one vector that overlaps the previous one.
inline void flipCopyAvx2Inline(uint8_t* dst, const uint8_t* src, size_t count) {
    if (count < 32) {
        flipCopyPortableInline(dst, src, count);
        return;
    }
    size_t offset = 0;
    for (; offset + 128 <= count; offset += 128) {
        const __m256i a = flip32(src + offset);
        const __m256i b = flip32(src + offset + 32);
        const __m256i c = flip32(src + offset + 64);
        const __m256i d = flip32(src + offset + 96);
        store256(dst + offset, a);
        store256(dst + offset + 32, b);
        store256(dst + offset + 64, c);
        store256(dst + offset + 96, d);
    }
    for (; offset + 32 <= count; offset += 32) {
        store256(dst + offset, flip32(src + offset));
    }
    if (offset < count) {
        store256(dst + count - 32, flip32(src + count - 32));
    }
}

// Eight device pixels from the 24 host bytes at `src`, loading from 4 bytes before it.
inline void rgbStepAvx2(uint8_t* dst, const uint8_t* src, __m256i spread, __m256i bias) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src - 4));
    store256(dst, _mm256_xor_si256(_mm256_shuffle_epi8(bytes, spread), bias));
}

// Eight pixels per vector: one 32-byte load that starts 4 bytes before the current pixel puts host
// bytes 0-11 in the upper 12 bytes of the low lane and bytes 12-23 in the low 12 bytes of the high
// lane, so one in-lane shuffle spreads them into 4-byte pixels with a zero top byte. The loads stay
// inside the run: at least two scalar pixels come first, and the loop stops while 28 bytes
// remain. The scalar head also brings the stores to a 32-byte boundary, since stores that
// straddle cache lines cost more than the loads that do.
void rgbToFourChannelsAvx2(uint8_t* dst, const uint8_t* src, size_t pixels) {
    size_t head = 2;
    const auto address = reinterpret_cast<uintptr_t>(dst);
    if (address % 4 == 0) {
        head += ((32 - (address + 8) % 32) % 32) / 4;
    }
    head = pixels < head ? pixels : head;
    rgbPixels(dst, src, head);
    size_t done = head;
    const __m256i spread =
        _mm256_setr_epi8(4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1, 0, 1, 2, -1, 3,
                         4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m256i bias = _mm256_set1_epi32(static_cast<int>(kRgbPixelBias));
    const size_t hostBytes = 3 * pixels;
    for (; 3 * (done + 24) + 28 <= hostBytes; done += 32) {
        rgbStepAvx2(dst + 4 * done, src + 3 * done, spread, bias);
        rgbStepAvx2(dst + 4 * (done + 8), src + 3 * (done + 8), spread, bias);
        rgbStepAvx2(dst + 4 * (done + 16), src + 3 * (done + 16), spread, bias);
        rgbStepAvx2(dst + 4 * (done + 24), src + 3 * (done + 24), spread, bias);
    }
    for (; 3 * done + 28 <= hostBytes; done += 8) {
        rgbStepAvx2(dst + 4 * done, src + 3 * done, spread, bias);
    }
    rgbPixels(dst + 4 * done, src + 3 * done, pixels - done);
}

// The groups of `group` pixels of a run of `pixels` whose 16-byte vectors stay inside the run in
// both layouts: group g reads or writes 16 bytes from g * group * channels of the host bytes and
// 16 bytes from g * group * stride of the device bytes.
inline size_t groupsInsideRun(size_t pixels, size_t channels, size_t stride, size_t group) {
    const auto vectors = [](size_t bytes, size_t step) {
        return bytes < 16 ? 0 : (bytes - 16) / step + 1;
    };
    const size_t host = vectors(pixels * channels, group * channels);
    const size_t device = vectors(pixels * stride, group * stride);
    return host < device ? host : device;
}

// Device pixels of at most 16 bytes, a group of 16 / stride of them per 16-byte vector: one load
// of the group's host bytes, one shuffle that places each data byte (and zeros the padding), the
// flip of the data bytes, the 127 bytes, one store. A store spills past its group into the next
// one, which its own store then overwrites; groups whose 16-byte load or store would leave the
// run go through the portable loop, which touches nothing outside it.
void padShuffledPixels(uint8_t* dst, const uint8_t* src, size_t pixels, size_t channels,
                       size_t before, size_t after) {
    const size_t stride = before + channels + after;
    const size_t group = 16 / stride;
    alignas(16) uint8_t spread[16];
    alignas(16) uint8_t flip[16];
    alignas(16) uint8_t marker[16];
    // Set up once per run (a row), so counted rather than divided.
    for (size_t j = 0, pixel = 0, position = 0; j < 16; ++j) {
        const bool inGroup = pixel < group;
        const bool data = inGroup && position >= before && position < before + channels;
        spread[j] = data ? static_cast<uint8_t>(pixel * channels + position - before) : 0x80;
        flip[j] = data ? kFlip : 0;
        marker[j] = inGroup && after != 0 && position == before + channels ? kChannelMarker : 0;
        if (++position == stride) {
            position = 0;
            ++pixel;
        }
    }
    const __m128i spreadVector = _mm_load_si128(reinterpret_cast<const __m128i*>(spread));
    const __m128i flipVector = _mm_load_si128(reinterpret_cast<const __m128i*>(flip));
    const __m128i markerVector = _mm_load_si128(reinterpret_cast<const __m128i*>(marker));
    const size_t hostStep = group * channels;
    const size_t deviceStep = group * stride;
    const size_t groups = groupsInsideRun(pixels, channels, stride, group);
    for (size_t g = 0; g < groups; ++g) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        const __m128i placed = _mm_xor_si128(_mm_shuffle_epi8(bytes, spreadVector), flipVector);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_or_si128(placed, markerVector));
        src += hostStep;
        dst += deviceStep;
    }
    padPixelsWith<flipCopyPortableInline>(dst, src, pixels - groups * group, channels, before,
                                          after);
}

// The reverse of `padShuffledPixels`: a group of 16 / stride device pixels per 16-byte load, one
// shuffle that gathers their data bytes, one store that spills into the next group.
void depadShuffledPixels(uint8_t* dst, const uint8_t* src, size_t pixels, size_t channels,
                         size_t before, size_t after) {
    const size_t stride = before + channels + after;
    const size_t group = 16 / stride;
    alignas(16) uint8_t gather[16];
    for (size_t k = 0, pixel = 0, channel = 0; k < 16; ++k) {
        gather[k] =
            k < group * channels ? static_cast<uint8_t>(pixel * stride + before + channel) : 0x80;
        if (++channel == channels) {
            channel = 0;
            ++pixel;
        }
    }
    const __m128i gatherVector = _mm_load_si128(reinterpret_cast<const __m128i*>(gather));
    const __m128i flipVector = _mm_set1_epi8(static_cast<char>(kFlip));
    const size_t hostStep = group * channels;
    const size_t deviceStep = group * stride;
    const size_t groups = groupsInsideRun(pixels, channels, stride, group);
    for (size_t g = 0; g < groups; ++g) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                         _mm_xor_si128(_mm_shuffle_epi8(bytes, gatherVector), flipVector));
        src += deviceStep;
        dst += hostStep;
    }
    depadPixelsWith<flipCopyPortableInline>(dst, src, pixels - groups * group, channels, before,
                                            after);
}

}  // namespace

void variants::flipCopyAvx2(uint8_t* dst, const uint8_t* src, size_t count) {
    flipCopyAvx2Inline(dst, src, count);
}

void variants::padPixelsAvx2(uint8_t* dst, const uint8_t* src, size_t pixels, size_t channels,
                             size_t before, size_t after) {
    const size_t stride = before + channels + after;
    if (channels != 0 && stride <= 16) {
        padShuffledPixels(dst, src, pixels, channels, before, after);
        return;
    }
    padPixelsWith<flipCopyAvx2Inline>(dst, src, pixels, channels, before, after);
}

void variants::depadPixelsAvx2(uint8_t* dst, const uint8_t* src, size_t pixels, size_t channels,
                               size_t before, size_t after) {
    const size_t stride = before + channels + after;
    if (channels != 0 && stride <= 16) {
        depadShuffledPixels(dst, src, pixels, channels, before, after);
        return;
    }
    // Detector heads (a few dozen to a hundred channels) take straight-line pixels: two or three
    // vectors, the last one ending at the pixel's last channel.
    if (channels > 32 && channels <= 96) {
        const size_t last = channels - 32;
        const size_t middle = channels > 64 ? 32 : last;
        src += before;
        for (size_t i = 0; i < pixels; ++i) {
            const __m256i first = flip32(src);
            const __m256i second = flip32(src + middle);
            const __m256i third = flip32(src + last);
            store256(dst, first);
            store256(dst + middle, second);
            store256(dst + last, third);
            src += stride;
            dst += channels;
        }
        return;
    }
    depadPixelsWith<flipCopyAvx2Inline>(dst, src, pixels, channels, before, after);
}

constinit const PaddingKernels variants::kAvx2{"avx2", variants::flipCopyAvx2,
                                               rgbToFourChannelsAvx2, variants::padPixelsAvx2,
                                               variants::depadPixelsAvx2};

}  // namespace AxeleraPadding

#endif  // QV_PADDING_HAVE_X86_VARIANTS
