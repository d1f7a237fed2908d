#include "axelera_tensor_padding_kernels.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define QV_PADDING_HAVE_AVX2 1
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

void padPixelsPortable(uint8_t* dst, const uint8_t* src, size_t pixels, size_t channels,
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
        flipCopyPortableInline(dst + before, src, channels);
        if (after != 0) {
            dst[before + channels] = kChannelMarker;
        }
        src += channels;
        dst += stride;
    }
}

void depadPixelsPortable(uint8_t* dst, const uint8_t* src, size_t pixels, size_t channels,
                         size_t before, size_t after) {
    const size_t stride = before + channels + after;
    src += before;
    for (size_t i = 0; i < pixels; ++i) {
        flipCopyPortableInline(dst, src, channels);
        src += stride;
        dst += channels;
    }
}

#if defined(QV_PADDING_HAVE_AVX2)

__attribute__((target("avx2"))) inline __m256i flip32(const uint8_t* src) {
    return _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)),
                            _mm256_set1_epi8(static_cast<char>(kFlip)));
}

__attribute__((target("avx2"))) inline void store256(uint8_t* dst, __m256i bytes) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), bytes);
}

// A copy of at least 32 bytes ends with one vector that overlaps the previous one.
__attribute__((target("avx2"))) inline void flipCopyAvx2Inline(uint8_t* dst, const uint8_t* src,
                                                               size_t count) {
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

__attribute__((target("avx2"))) void flipCopyAvx2(uint8_t* dst, const uint8_t* src, size_t count) {
    flipCopyAvx2Inline(dst, src, count);
}

// Eight device pixels from the 24 host bytes at `src`, loading from 4 bytes before it.
__attribute__((target("avx2"))) inline void rgbStepAvx2(uint8_t* dst, const uint8_t* src,
                                                        __m256i spread, __m256i bias) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src - 4));
    store256(dst, _mm256_xor_si256(_mm256_shuffle_epi8(bytes, spread), bias));
}

// Eight pixels per vector: one 32-byte load that starts 4 bytes before the current pixel puts host
// bytes 0-11 in the upper 12 bytes of the low lane and bytes 12-23 in the low 12 bytes of the high
// lane, so one in-lane shuffle spreads them into 4-byte pixels with a zero top byte. The loads stay
// inside the run: at least two scalar pixels come first, and the loop stops while 28 bytes
// remain. The scalar head also brings the stores to a 32-byte boundary, since stores that
// straddle cache lines cost more than the loads that do.
__attribute__((target("avx2"))) void rgbToFourChannelsAvx2(uint8_t* dst, const uint8_t* src,
                                                           size_t pixels) {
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

// Device pixels of at most 16 bytes, a group of 16 / stride of them per 16-byte vector: one load
// of the group's host bytes, one shuffle that places each data byte (and zeros the padding), the
// flip of the data bytes, the 127 bytes, one store. A store spills past its group into the next
// one, which its own store then overwrites; groups whose 16-byte load or store would leave the
// run go through the portable loop, which touches nothing outside it.
__attribute__((target("avx2"))) void padShuffledPixels(uint8_t* dst, const uint8_t* src,
                                                       size_t pixels, size_t channels,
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
    // Group g may load while g * hostStep + 16 <= the run's host bytes and store while
    // g * deviceStep + 16 <= its device bytes.
    const size_t hostBytes = pixels * channels;
    const size_t deviceBytes = pixels * stride;
    const size_t loadable = hostBytes < 16 ? 0 : (hostBytes - 16) / hostStep + 1;
    const size_t storable = deviceBytes < 16 ? 0 : (deviceBytes - 16) / deviceStep + 1;
    const size_t groups = loadable < storable ? loadable : storable;
    for (size_t g = 0; g < groups; ++g) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        const __m128i placed = _mm_xor_si128(_mm_shuffle_epi8(bytes, spreadVector), flipVector);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_or_si128(placed, markerVector));
        src += hostStep;
        dst += deviceStep;
    }
    padPixelsPortable(dst, src, pixels - groups * group, channels, before, after);
}

__attribute__((target("avx2"))) void padPixelsAvx2(uint8_t* dst, const uint8_t* src, size_t pixels,
                                                   size_t channels, size_t before, size_t after) {
    const size_t stride = before + channels + after;
    if (channels != 0 && stride <= 16) {
        padShuffledPixels(dst, src, pixels, channels, before, after);
        return;
    }
    if (stride <= 8) {
        padSmallPixels(dst, src, pixels, channels, before, after);
        return;
    }
    if ((before != 0 || after > 1) && pixels != 0) {
        std::memset(dst, 0, pixels * stride);
    }
    for (size_t i = 0; i < pixels; ++i) {
        flipCopyAvx2Inline(dst + before, src, channels);
        if (after != 0) {
            dst[before + channels] = kChannelMarker;
        }
        src += channels;
        dst += stride;
    }
}

// The reverse of `padShuffledPixels`: a group of 16 / stride device pixels per 16-byte load, one
// shuffle that gathers their data bytes, one store that spills into the next group.
__attribute__((target("avx2"))) void depadShuffledPixels(uint8_t* dst, const uint8_t* src,
                                                         size_t pixels, size_t channels,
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
    const size_t hostBytes = pixels * channels;
    const size_t deviceBytes = pixels * stride;
    const size_t loadable = deviceBytes < 16 ? 0 : (deviceBytes - 16) / deviceStep + 1;
    const size_t storable = hostBytes < 16 ? 0 : (hostBytes - 16) / hostStep + 1;
    const size_t groups = loadable < storable ? loadable : storable;
    for (size_t g = 0; g < groups; ++g) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                         _mm_xor_si128(_mm_shuffle_epi8(bytes, gatherVector), flipVector));
        src += deviceStep;
        dst += hostStep;
    }
    src += before;
    for (size_t i = groups * group; i < pixels; ++i) {
        flipCopyPortableInline(dst, src, channels);
        src += stride;
        dst += channels;
    }
}

__attribute__((target("avx2"))) void depadPixelsAvx2(uint8_t* dst, const uint8_t* src,
                                                     size_t pixels, size_t channels, size_t before,
                                                     size_t after) {
    const size_t stride = before + channels + after;
    if (channels != 0 && stride <= 16) {
        depadShuffledPixels(dst, src, pixels, channels, before, after);
        return;
    }
    src += before;
    // Detector heads (a few dozen to a hundred channels) take straight-line pixels: two or three
    // vectors, the last one ending at the pixel's last channel.
    if (channels > 32 && channels <= 96) {
        const size_t last = channels - 32;
        const size_t middle = channels > 64 ? 32 : last;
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
    for (size_t i = 0; i < pixels; ++i) {
        flipCopyAvx2Inline(dst, src, channels);
        src += stride;
        dst += channels;
    }
}

// The AVX-512 variant (F and BW for byte masks, VBMI for byte permutes, BMI2 for the masks' bit
// counts) has a loop of its own for RGB images only: it stores one 64-byte vector per 16 pixels,
// on 64-byte boundaries, from 64-byte-aligned loads, and goes through the ends of a run with
// byte-masked loads and stores, which touch only the bytes their mask selects. Its other loops are
// the AVX2 ones. On AMD Zen 4, de-padding detector pixels one aligned 64-byte host vector at a
// time ran slower than the AVX2 straight-line pixels: by 5 to 15% with two loads merged under a
// mask at the pixel boundary, by more with one load and a two-source permute. The AVX2 pixels are
// about as fast there as a plain 64-byte flip-copy loop over the host bytes.
#define QV_AVX512_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi,bmi2")))

// The low `count` bits set, for count <= 64.
QV_AVX512_TARGET inline __mmask64 lowBytes(size_t count) {
    return _bzhi_u64(~0ULL, static_cast<unsigned>(count));
}

// The permute indices of 16 device pixels whose 48 host bytes start at byte `first` of a pair of
// source vectors: byte j is host byte first + 3 (j / 4) + j % 4; the fourth byte of each pixel
// repeats its first and is replaced by 127 in `rgbPlace`.
QV_AVX512_TARGET inline __m512i rgbSpread(unsigned first) {
    alignas(64) uint8_t index[64];
    for (unsigned j = 0; j < 64; ++j) {
        index[j] = static_cast<uint8_t>(first + 3 * (j / 4) + (j % 4 == 3 ? 0 : j % 4));
    }
    return _mm512_load_si512(index);
}

// (spread & 0x00FFFFFF) ^ bias in one ternary-logic step: the three data bytes of each pixel
// flipped, the fourth 0 ^ 0x7F.
QV_AVX512_TARGET inline __m512i rgbPlace(__m512i spreadBytes, __m512i keep, __m512i bias) {
    return _mm512_ternarylogic_epi32(spreadBytes, keep, bias, 0x6A);
}

// Up to 16 pixels with masked loads and stores: 3 * pixels bytes read, 4 * pixels written.
QV_AVX512_TARGET inline void rgbMaskedStep(uint8_t* dst, const uint8_t* src, size_t pixels,
                                           __m512i spread, __m512i keep, __m512i bias) {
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
QV_AVX512_TARGET inline void rgbAlignedGroups(uint8_t*& to, const uint8_t*& block,
                                              const uint8_t* end, unsigned phase, __m512i keep,
                                              __m512i bias) {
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
QV_AVX512_TARGET void rgbToFourChannelsAvx512(uint8_t* dst, const uint8_t* src, size_t pixels) {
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

#undef QV_AVX512_TARGET

#endif  // QV_PADDING_HAVE_AVX2

// One run of consecutive host pixels: the innermost loop of the walk, picked per padding.
inline void padRun(const PaddingKernels& kernels, uint8_t* dst, const uint8_t* src, size_t pixels,
                   size_t channels, const size_t* padding, bool dedicatedRgb) {
    if (padding[6] == 0 && padding[7] == 0) {
        kernels.flipCopy(dst, src, pixels * channels);
    } else if (dedicatedRgb && channels == 3 && padding[6] == 0 && padding[7] == 1) {
        kernels.rgbToFourChannels(dst, src, pixels);
    } else {
        kernels.padPixels(dst, src, pixels, channels, padding[6], padding[7]);
    }
}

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
    static const PaddingKernels kernels{"portable", flipCopyPortable, rgbToFourChannelsPortable,
                                        padPixelsPortable, depadPixelsPortable};
    return kernels;
}

const PaddingKernels* avx2Kernels() {
#if defined(QV_PADDING_HAVE_AVX2)
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    static const PaddingKernels kernels{"avx2", flipCopyAvx2, rgbToFourChannelsAvx2, padPixelsAvx2,
                                        depadPixelsAvx2};
    return supported ? &kernels : nullptr;
#else
    return nullptr;
#endif
}

const PaddingKernels* avx512Kernels() {
#if defined(QV_PADDING_HAVE_AVX2)
    static const bool supported = [] {
        __builtin_cpu_init();
        // The variant runs the AVX2 loops too.
        return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("avx512f") != 0 &&
               __builtin_cpu_supports("avx512bw") != 0 &&
               __builtin_cpu_supports("avx512vbmi") != 0 && __builtin_cpu_supports("bmi2") != 0;
    }();
    static const PaddingKernels kernels{"avx512", flipCopyAvx2, rgbToFourChannelsAvx512,
                                        padPixelsAvx2, depadPixelsAvx2};
    return supported ? &kernels : nullptr;
#else
    return nullptr;
#endif
}

const PaddingKernels& activeKernels() {
    static const PaddingKernels& kernels = avx512Kernels() != nullptr ? *avx512Kernels()
                                           : avx2Kernels() != nullptr ? *avx2Kernels()
                                                                      : portableKernels();
    return kernels;
}

void padWalk(const PaddingKernels& kernels, const uint8_t* host, const Shape4& hostShape,
             uint8_t* device, const size_t* padding, bool dedicatedRgb) {
    const size_t deviceChannels = padding[6] + hostShape.c + padding[7];
    const size_t deviceRowBytes = (padding[4] + hostShape.w + padding[5]) * deviceChannels;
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

    zeros(padding[0] * deviceImageBytes);
    for (size_t n = 0; n < hostShape.n; ++n) {
        zeros(padding[2] * deviceRowBytes);
        if (rowsJoin) {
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
                device += (hostShape.w + padding[5]) * deviceChannels;
                host += hostShape.w * hostShape.c;
            }
        }
        device += padding[3] * deviceRowBytes;
    }
}

}  // namespace AxeleraPadding
