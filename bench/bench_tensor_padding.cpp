// Input padding and output de-padding against a memcpy of the same device buffer.
//
// Every case reports bytes per second over its device buffer, so the memcpy of that buffer in
// the same run is the baseline: BM_Memcpy/<bytes> for the device size of the case. The Cold
// variants walk a ring of buffer pairs larger than any last-level cache, so every frame comes
// from and goes to memory; the others reuse one pair that stays in the cache. The Portable and
// Avx2 cases run those variants' loops, beside the chosen variant's padInto and depadInto.
//
// preprocess and postprocess are what a core pays per frame, allocation included: the pooled
// variants take their device buffers from a core's buffer pool as the device handler does, the
// Unpooled ones allocate and free them per frame as the plug-in did before. faults_per_frame
// counts the page faults of the process per iteration. The floor/ cases show what a plain copy
// loop over a memcpy's bytes costs beside that memcpy.

#include "axelera_buffer_pool.h"
#include "axelera_tensor_padding.h"
#include "axelera_tensor_padding_kernels.h"

#include "qv_tensor.h"

#include "external_tensor.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstdint>
#include <cstring>
#include <typeinfo>
#include <vector>

namespace {

using Shape = std::vector<size_t>;
using Bytes = std::vector<uint8_t>;

struct PaddingCase {
    Shape host;
    Shape padding;
};

// RGB frame into 4-channel device pixels: the dedicated loop.
const PaddingCase kRgb{{1, 224, 224, 3}, {0, 0, 0, 0, 0, 0, 0, 1}};
// Rows, columns and channels on both sides: the general walk.
const PaddingCase kGeneral{{1, 224, 224, 3}, {0, 0, 1, 1, 2, 2, 1, 2}};
// Detector heads: 85 channels padded to 88.
const PaddingCase kDetector20{{1, 20, 20, 85}, {0, 0, 0, 0, 0, 0, 0, 3}};
const PaddingCase kDetector80{{1, 80, 80, 85}, {0, 0, 0, 0, 0, 0, 0, 3}};

size_t product(const Shape& shape) {
    size_t count = 1;
    for (size_t dimension : shape) {
        count *= dimension;
    }
    return count;
}

TensorDescriptor descriptorFor(const PaddingCase& testCase) {
    TensorDescriptor descriptor;
    descriptor.shape.resize(4);
    for (size_t d = 0; d < 4; ++d) {
        descriptor.shape[d] =
            testCase.padding[2 * d] + testCase.host[d] + testCase.padding[2 * d + 1];
    }
    descriptor.padding = testCase.padding;
    return descriptor;
}

uint8_t patternByte(size_t i) {
    return static_cast<uint8_t>(i * 131 + 7);
}

Bytes pattern(size_t count) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = patternByte(i);
    }
    return bytes;
}

void setThroughput(benchmark::State& state, size_t deviceBytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(deviceBytes));
    state.counters["device_bytes"] = static_cast<double>(deviceBytes);
}

long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Counts page faults from construction to `finish`, per iteration.
class FaultCounter {
  public:
    FaultCounter() : start(minorFaults()) {}
    void finish(benchmark::State& state) const {
        state.counters["faults_per_frame"] = benchmark::Counter(
            static_cast<double>(minorFaults() - start), benchmark::Counter::kAvgIterations);
    }

  private:
    long start;
};

// Enough copies of a source and a target buffer that one pass over them all moves 96 MiB, three
// times the 32 MiB last-level cache of the machine the figures were taken on and more than most
// others have: walking the ring, every buffer has left the caches before it comes round again.
struct ColdRing {
    ColdRing(size_t sourceBytes, size_t targetBytes, uint8_t (*fill)(size_t)) {
        const size_t pairBytes = sourceBytes + targetBytes;
        const size_t count = (96u << 20) / (pairBytes != 0 ? pairBytes : 1) + 1;
        for (size_t i = 0; i < count; ++i) {
            sources.emplace_back(sourceBytes);
            for (size_t b = 0; b < sourceBytes; ++b) {
                sources.back()[b] = fill(b);
            }
            targets.emplace_back(targetBytes, 0);
        }
    }
    std::vector<Bytes> sources;
    std::vector<Bytes> targets;
    size_t next = 0;
    size_t step() {
        const size_t current = next;
        next = (next + 1) % sources.size();
        return current;
    }
};

// A source of `bytes` pattern bytes and a target of as many, the target starting half a page
// after the source's page offset: with the target a few dozen bytes past the source's offset
// glibc's `rep movsb` copy runs far slower on AMD Zen (about 1.3 times at 200 KB here), which
// would make a poor baseline. The kernels ran as fast with their target 0, 1024 or 2048 bytes past
// the source's offset.
struct CopyPair {
    explicit CopyPair(size_t count) : bytes(count), source(pattern(count)), storage(count + 4096) {
        const auto sourceOffset = reinterpret_cast<uintptr_t>(source.data()) % 4096;
        const auto storageOffset = reinterpret_cast<uintptr_t>(storage.data()) % 4096;
        target = storage.data() + (sourceOffset + 2048 + 4096 - storageOffset) % 4096;
    }
    size_t bytes;
    Bytes source;
    Bytes storage;
    uint8_t* target = nullptr;
};

void BM_Memcpy(benchmark::State& state) {
    CopyPair pair(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        std::memcpy(pair.target, pair.source.data(), pair.bytes);
        benchmark::DoNotOptimize(pair.target);
        benchmark::ClobberMemory();
    }
    setThroughput(state, pair.bytes);
}

void BM_MemcpyCold(benchmark::State& state) {
    const auto bytes = static_cast<size_t>(state.range(0));
    ColdRing ring(bytes, bytes + 4096, patternByte);
    for (auto _ : state) {
        const size_t i = ring.step();
        const auto sourceOffset = reinterpret_cast<uintptr_t>(ring.sources[i].data()) % 4096;
        const auto targetOffset = reinterpret_cast<uintptr_t>(ring.targets[i].data()) % 4096;
        uint8_t* target =
            ring.targets[i].data() + (sourceOffset + 2048 + 4096 - targetOffset) % 4096;
        std::memcpy(target, ring.sources[i].data(), bytes);
        benchmark::DoNotOptimize(target);
        benchmark::ClobberMemory();
    }
    setThroughput(state, bytes);
}

// What any load-and-store loop pays here, against which the kernels are measured: the memcpy's
// buffers and bytes (BM_Memcpy/<bytes>) copied by a plain loop instead of glibc's `rep movsb`.
// floor/CopyLoop moves unaligned 64-byte vectors (32-byte ones without AVX-512), nothing else;
// floor/FlipCopy is the chosen variant's flip-copy over the same bytes. On the AMD Zen machine
// the figures were taken on, with hot caches, the loop took 1.5 to 1.8 times the memcpy at 35,200
// bytes (source and target together overflow the 48 KB L1; within it, at 16 KB, the loop ran
// twice as fast as the memcpy) and 1.05 to 1.15 times at 200,704 bytes, with 256- or 512-bit
// vectors, aligned or unaligned targets and software prefetch alike; most likely because a loop
// fetches each target line before writing it and `rep movsb` does not. De-padding detector heads
// and padding RGB frames run at about that floor.
#if defined(__x86_64__)
__attribute__((target("avx512f"))) void copyLoop64(uint8_t* dst, const uint8_t* src, size_t bytes) {
    size_t offset = 0;
    for (; offset + 64 <= bytes; offset += 64) {
        _mm512_storeu_si512(dst + offset, _mm512_loadu_si512(src + offset));
    }
    if (offset < bytes && bytes >= 64) {
        _mm512_storeu_si512(dst + bytes - 64, _mm512_loadu_si512(src + bytes - 64));
    }
}

__attribute__((target("avx2"))) void copyLoop32(uint8_t* dst, const uint8_t* src, size_t bytes) {
    size_t offset = 0;
    for (; offset + 32 <= bytes; offset += 32) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + offset),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + offset)));
    }
    if (offset < bytes && bytes >= 32) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + bytes - 32),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + bytes - 32)));
    }
}
#endif

void floorCopyLoop(benchmark::State& state) {
#if defined(__x86_64__)
    __builtin_cpu_init();
    const bool wide = __builtin_cpu_supports("avx512f") != 0;
    if (!wide && __builtin_cpu_supports("avx2") == 0) {
        state.SkipWithError("this processor lacks AVX2");
        return;
    }
    CopyPair pair(static_cast<size_t>(state.range(0)));
    if (pair.bytes < 64) {
        state.SkipWithError("the loop copies at least 64 bytes");
        return;
    }
    for (auto _ : state) {
        if (wide) {
            copyLoop64(pair.target, pair.source.data(), pair.bytes);
        } else {
            copyLoop32(pair.target, pair.source.data(), pair.bytes);
        }
        benchmark::DoNotOptimize(pair.target);
        benchmark::ClobberMemory();
    }
    if (std::memcmp(pair.target, pair.source.data(), pair.bytes) != 0) {
        state.SkipWithError("the copy loop copied wrong bytes");
        return;
    }
    setThroughput(state, pair.bytes);
#else
    state.SkipWithError("x86-64 only");
#endif
}

void floorFlipCopy(benchmark::State& state) {
    CopyPair pair(static_cast<size_t>(state.range(0)));
    const AxeleraPadding::PaddingKernels& kernels = AxeleraPadding::activeKernels();
    for (auto _ : state) {
        kernels.flipCopy(pair.target, pair.source.data(), pair.bytes);
        benchmark::DoNotOptimize(pair.target);
        benchmark::ClobberMemory();
    }
    for (size_t i = 0; i < pair.bytes; ++i) {
        if (pair.target[i] != static_cast<uint8_t>(pair.source[i] ^ 0x80)) {
            state.SkipWithError("the flip-copy wrote wrong bytes");
            return;
        }
    }
    setThroughput(state, pair.bytes);
}

// pad_tensor into a device tensor that exists already: the copy itself.
void padInto(benchmark::State& state, const PaddingCase& testCase) {
    const TensorDescriptor descriptor = descriptorFor(testCase);
    Bytes hostBytes = pattern(product(testCase.host));
    Bytes deviceBytes(product(descriptor.shape));
    QV::BasicTensor host = QVTest::externalTensor(hostBytes, testCase.host);
    QV::BasicTensor device = QVTest::externalTensor(deviceBytes, descriptor.shape);
    for (auto _ : state) {
        pad_tensor(host, device, descriptor);
        benchmark::DoNotOptimize(deviceBytes.data());
        benchmark::ClobberMemory();
    }
    setThroughput(state, deviceBytes.size());
}

// The loops of one variant (null when this processor lacks it) on the same case, for comparison
// with the variant chosen at run time.
void padIntoVariant(benchmark::State& state, const PaddingCase& testCase,
                    const AxeleraPadding::PaddingKernels* kernels) {
    if (kernels == nullptr) {
        state.SkipWithError("this processor lacks the variant");
        return;
    }
    const TensorDescriptor descriptor = descriptorFor(testCase);
    Bytes hostBytes = pattern(product(testCase.host));
    Bytes deviceBytes(product(descriptor.shape));
    const AxeleraPadding::Shape4 shape{testCase.host[0], testCase.host[1], testCase.host[2],
                                       testCase.host[3]};
    for (auto _ : state) {
        AxeleraPadding::padWalk(*kernels, hostBytes.data(), shape, deviceBytes.data(),
                                testCase.padding.data(), true);
        benchmark::DoNotOptimize(deviceBytes.data());
        benchmark::ClobberMemory();
    }
    setThroughput(state, deviceBytes.size());
}

void padIntoPortable(benchmark::State& state, const PaddingCase& testCase) {
    padIntoVariant(state, testCase, &AxeleraPadding::portableKernels());
}

void padIntoAvx2(benchmark::State& state, const PaddingCase& testCase) {
    padIntoVariant(state, testCase, AxeleraPadding::avx2Kernels());
}

// pad_tensor or depad_tensor over the cold ring: each frame's buffers come from memory.
void copyCold(benchmark::State& state, const PaddingCase& testCase, bool padding) {
    const TensorDescriptor descriptor = descriptorFor(testCase);
    const Shape& sourceShape = padding ? testCase.host : descriptor.shape;
    const Shape& targetShape = padding ? descriptor.shape : testCase.host;
    ColdRing ring(product(sourceShape), product(targetShape), patternByte);
    for (auto _ : state) {
        const size_t i = ring.step();
        QV::BasicTensor source = QVTest::externalTensor(ring.sources[i], sourceShape);
        QV::BasicTensor target = QVTest::externalTensor(ring.targets[i], targetShape);
        if (padding) {
            pad_tensor(source, target, descriptor);
        } else {
            depad_tensor(source, target, descriptor);
        }
        benchmark::DoNotOptimize(ring.targets[i].data());
        benchmark::ClobberMemory();
    }
    setThroughput(state, product(descriptor.shape));
}

void padIntoCold(benchmark::State& state, const PaddingCase& testCase) {
    copyCold(state, testCase, true);
}

// What intake pays per input: checks, the device tensor's buffer from the core's pool, the copy,
// the hand-over. The padded input of the previous frame goes back to the pool first, as it does
// once its device run has ended.
void preprocess(benchmark::State& state, const PaddingCase& testCase) {
    const std::vector<TensorDescriptor> descriptors{descriptorFor(testCase)};
    Bytes hostBytes = pattern(product(testCase.host));
    QV::BasicTensorVector inputs(1);
    AxeleraBufferPool pool;
    const FaultCounter faults;
    for (auto _ : state) {
        pool.recycle(inputs);
        inputs[0] = QVTest::externalTensor(hostBytes, testCase.host);
        preprocessInputs(inputs, descriptors, 1, &pool);
        benchmark::DoNotOptimize(inputs[0].data);
        benchmark::ClobberMemory();
    }
    faults.finish(state);
    setThroughput(state, product(descriptors[0].shape));
}

// As above with a fresh device buffer per frame, freed with the previous frame.
void preprocessUnpooled(benchmark::State& state, const PaddingCase& testCase) {
    const std::vector<TensorDescriptor> descriptors{descriptorFor(testCase)};
    Bytes hostBytes = pattern(product(testCase.host));
    QV::BasicTensorVector inputs(1);
    const FaultCounter faults;
    for (auto _ : state) {
        inputs[0] = QVTest::externalTensor(hostBytes, testCase.host);
        preprocessInputs(inputs, descriptors, 1);
        benchmark::DoNotOptimize(inputs[0].data);
        benchmark::ClobberMemory();
    }
    faults.finish(state);
    setThroughput(state, product(descriptors[0].shape));
}

void depadInto(benchmark::State& state, const PaddingCase& testCase) {
    const TensorDescriptor descriptor = descriptorFor(testCase);
    Bytes deviceBytes = pattern(product(descriptor.shape));
    Bytes hostBytes(product(testCase.host));
    QV::BasicTensor device = QVTest::externalTensor(deviceBytes, descriptor.shape);
    QV::BasicTensor host = QVTest::externalTensor(hostBytes, testCase.host);
    for (auto _ : state) {
        depad_tensor(device, host, descriptor);
        benchmark::DoNotOptimize(hostBytes.data());
        benchmark::ClobberMemory();
    }
    setThroughput(state, deviceBytes.size());
}

void depadIntoVariant(benchmark::State& state, const PaddingCase& testCase,
                      const AxeleraPadding::PaddingKernels* kernels) {
    if (kernels == nullptr) {
        state.SkipWithError("this processor lacks the variant");
        return;
    }
    const TensorDescriptor descriptor = descriptorFor(testCase);
    Bytes deviceBytes = pattern(product(descriptor.shape));
    Bytes hostBytes(product(testCase.host));
    const AxeleraPadding::Shape4 shape{testCase.host[0], testCase.host[1], testCase.host[2],
                                       testCase.host[3]};
    for (auto _ : state) {
        AxeleraPadding::depadWalk(*kernels, deviceBytes.data(), shape, hostBytes.data(),
                                  testCase.padding.data());
        benchmark::DoNotOptimize(hostBytes.data());
        benchmark::ClobberMemory();
    }
    setThroughput(state, deviceBytes.size());
}

void depadIntoPortable(benchmark::State& state, const PaddingCase& testCase) {
    depadIntoVariant(state, testCase, &AxeleraPadding::portableKernels());
}

void depadIntoAvx2(benchmark::State& state, const PaddingCase& testCase) {
    depadIntoVariant(state, testCase, AxeleraPadding::avx2Kernels());
}

void depadIntoCold(benchmark::State& state, const PaddingCase& testCase) {
    copyCold(state, testCase, false);
}

// What a frame's outputs cost from intake to the host, but for the device run: the device
// output's buffer from the core's pool (as intake makes it), the host tensor's allocation, the
// copy, the device buffer's return to the pool, and the host dropping the tensor it was given.
// The device's bytes are those the pooled buffer holds from the frame before.
void postprocess(benchmark::State& state, const PaddingCase& testCase) {
    const std::vector<TensorDescriptor> descriptors{descriptorFor(testCase)};
    const Bytes deviceBytes = pattern(product(descriptors[0].shape));
    QV::BasicTensorVector outputs(1);
    AxeleraBufferPool pool;
    pool.allocUninitialized<int8_t>(outputs[0], 0, "axelera_inference_output", descriptors[0].shape,
                                    {});
    std::memcpy(outputs[0].data, deviceBytes.data(), deviceBytes.size());
    pool.recycle(outputs[0]);
    const FaultCounter faults;
    for (auto _ : state) {
        pool.allocUninitialized<int8_t>(outputs[0], 0, "axelera_inference_output",
                                        descriptors[0].shape, descriptors[0].quant);
        postprocessOutputs(outputs, descriptors, 1, &pool);
        benchmark::DoNotOptimize(outputs[0].data);
        benchmark::ClobberMemory();
        outputs[0].dealloc();
    }
    faults.finish(state);
    setThroughput(state, deviceBytes.size());
}

// The same frames with a fresh device buffer per frame (filled outside the timing, as the device
// would), freed by the de-padding, and the host keeping its tensor until the next frame: how the
// plug-in allocated before it had a pool.
void postprocessUnpooled(benchmark::State& state, const PaddingCase& testCase) {
    const std::vector<TensorDescriptor> descriptors{descriptorFor(testCase)};
    const Bytes deviceBytes = pattern(product(descriptors[0].shape));
    QV::BasicTensorVector outputs(1);
    const FaultCounter faults;
    for (auto _ : state) {
        state.PauseTiming();
        outputs[0].allocUninitialized<int8_t>(0, "axelera_inference_output", descriptors[0].shape,
                                              {});
        std::memcpy(outputs[0].data, deviceBytes.data(), deviceBytes.size());
        state.ResumeTiming();
        postprocessOutputs(outputs, descriptors, 1);
        benchmark::DoNotOptimize(outputs[0].data);
        benchmark::ClobberMemory();
    }
    faults.finish(state);
    setThroughput(state, deviceBytes.size());
}

}  // namespace

BENCHMARK(BM_Memcpy)->Arg(224 * 224 * 4)->Arg(226 * 228 * 6)->Arg(20 * 20 * 88)->Arg(80 * 80 * 88);
BENCHMARK(BM_MemcpyCold)->Arg(224 * 224 * 4)->Arg(20 * 20 * 88)->Arg(80 * 80 * 88);
BENCHMARK(floorCopyLoop)->Name("floor/CopyLoop")->Arg(224 * 224 * 4)->Arg(20 * 20 * 88);
BENCHMARK(floorFlipCopy)->Name("floor/FlipCopy")->Arg(224 * 224 * 4)->Arg(20 * 20 * 88);
BENCHMARK_CAPTURE(padInto, Rgb224, kRgb);
BENCHMARK_CAPTURE(padIntoCold, Rgb224, kRgb);
BENCHMARK_CAPTURE(padIntoPortable, Rgb224, kRgb);
BENCHMARK_CAPTURE(padIntoAvx2, Rgb224, kRgb);
BENCHMARK_CAPTURE(preprocess, Rgb224, kRgb);
BENCHMARK_CAPTURE(preprocessUnpooled, Rgb224, kRgb);
BENCHMARK_CAPTURE(padInto, General224, kGeneral);
BENCHMARK_CAPTURE(padIntoPortable, General224, kGeneral);
BENCHMARK_CAPTURE(depadInto, Detector20, kDetector20);
BENCHMARK_CAPTURE(depadIntoCold, Detector20, kDetector20);
BENCHMARK_CAPTURE(depadIntoPortable, Detector20, kDetector20);
BENCHMARK_CAPTURE(depadIntoAvx2, Detector20, kDetector20);
BENCHMARK_CAPTURE(postprocess, Detector20, kDetector20);
BENCHMARK_CAPTURE(postprocessUnpooled, Detector20, kDetector20);
BENCHMARK_CAPTURE(depadInto, Detector80, kDetector80);
BENCHMARK_CAPTURE(depadIntoCold, Detector80, kDetector80);
BENCHMARK_CAPTURE(depadIntoPortable, Detector80, kDetector80);
BENCHMARK_CAPTURE(depadIntoAvx2, Detector80, kDetector80);
BENCHMARK_CAPTURE(postprocess, Detector80, kDetector80);
BENCHMARK_CAPTURE(postprocessUnpooled, Detector80, kDetector80);

BENCHMARK_MAIN();
