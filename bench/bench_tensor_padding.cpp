// Input padding and output de-padding against a memcpy of the same device buffer.
//
// Every case reports bytes per second over its device buffer, so the memcpy of that buffer in
// the same run is the baseline: BM_Memcpy/<bytes> for the device size of the case.

#include "axelera_tensor_padding.h"
#include "axelera_tensor_padding_kernels.h"

#include "qv_tensor.h"

#include <benchmark/benchmark.h>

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

Bytes pattern(size_t count) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    return bytes;
}

QV::BasicTensor externalTensor(Bytes& bytes, const Shape& shape) {
    QV::BasicTensor tensor;
    tensor.shape = shape;
    tensor.data = bytes.data();
    tensor.external = true;
    tensor.element_count = bytes.size();
    tensor.element_size = 1;
    tensor.element_type = &typeid(uint8_t);
    return tensor;
}

void setThroughput(benchmark::State& state, size_t deviceBytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(deviceBytes));
    state.counters["device_bytes"] = static_cast<double>(deviceBytes);
}

// The target starts half a page after the source's page offset: with both at the same offset
// (as two equal large allocations are) glibc's `rep movsb` copy runs about fifteen times slower on
// AMD Zen, which would make a poor baseline.
void BM_Memcpy(benchmark::State& state) {
    const auto bytes = static_cast<size_t>(state.range(0));
    Bytes source = pattern(bytes);
    Bytes targetStorage(bytes + 4096);
    const auto sourceOffset = reinterpret_cast<uintptr_t>(source.data()) % 4096;
    const auto storageOffset = reinterpret_cast<uintptr_t>(targetStorage.data()) % 4096;
    uint8_t* target = targetStorage.data() + (sourceOffset + 2048 + 4096 - storageOffset) % 4096;
    for (auto _ : state) {
        std::memcpy(target, source.data(), bytes);
        benchmark::DoNotOptimize(target);
        benchmark::ClobberMemory();
    }
    setThroughput(state, bytes);
}

// pad_tensor into a device tensor that exists already: the copy itself.
void padInto(benchmark::State& state, const PaddingCase& testCase) {
    const TensorDescriptor descriptor = descriptorFor(testCase);
    Bytes hostBytes = pattern(product(testCase.host));
    Bytes deviceBytes(product(descriptor.shape));
    QV::BasicTensor host = externalTensor(hostBytes, testCase.host);
    QV::BasicTensor device = externalTensor(deviceBytes, descriptor.shape);
    for (auto _ : state) {
        pad_tensor(host, device, descriptor);
        benchmark::DoNotOptimize(deviceBytes.data());
        benchmark::ClobberMemory();
    }
    setThroughput(state, deviceBytes.size());
}

// The portable loops on the same case, for comparison with the variant chosen at run time.
void padIntoPortable(benchmark::State& state, const PaddingCase& testCase) {
    const TensorDescriptor descriptor = descriptorFor(testCase);
    Bytes hostBytes = pattern(product(testCase.host));
    Bytes deviceBytes(product(descriptor.shape));
    const AxeleraPadding::Shape4 shape{testCase.host[0], testCase.host[1], testCase.host[2],
                                       testCase.host[3]};
    for (auto _ : state) {
        AxeleraPadding::padWalk(AxeleraPadding::portableKernels(), hostBytes.data(), shape,
                                deviceBytes.data(), testCase.padding.data(), true);
        benchmark::DoNotOptimize(deviceBytes.data());
        benchmark::ClobberMemory();
    }
    setThroughput(state, deviceBytes.size());
}

// What intake pays per input: checks, the device tensor's allocation, the copy, the hand-over.
void preprocess(benchmark::State& state, const PaddingCase& testCase) {
    const std::vector<TensorDescriptor> descriptors{descriptorFor(testCase)};
    Bytes hostBytes = pattern(product(testCase.host));
    QV::BasicTensorVector inputs(1);
    for (auto _ : state) {
        inputs[0] = externalTensor(hostBytes, testCase.host);
        preprocessInputs(inputs, descriptors, 1);
        benchmark::DoNotOptimize(inputs[0].data);
        benchmark::ClobberMemory();
    }
    setThroughput(state, product(descriptors[0].shape));
}

void depadInto(benchmark::State& state, const PaddingCase& testCase) {
    const TensorDescriptor descriptor = descriptorFor(testCase);
    Bytes deviceBytes = pattern(product(descriptor.shape));
    Bytes hostBytes(product(testCase.host));
    QV::BasicTensor device = externalTensor(deviceBytes, descriptor.shape);
    QV::BasicTensor host = externalTensor(hostBytes, testCase.host);
    for (auto _ : state) {
        depad_tensor(device, host, descriptor);
        benchmark::DoNotOptimize(hostBytes.data());
        benchmark::ClobberMemory();
    }
    setThroughput(state, deviceBytes.size());
}

void depadIntoPortable(benchmark::State& state, const PaddingCase& testCase) {
    const TensorDescriptor descriptor = descriptorFor(testCase);
    Bytes deviceBytes = pattern(product(descriptor.shape));
    Bytes hostBytes(product(testCase.host));
    const AxeleraPadding::Shape4 shape{testCase.host[0], testCase.host[1], testCase.host[2],
                                       testCase.host[3]};
    for (auto _ : state) {
        AxeleraPadding::depadWalk(AxeleraPadding::portableKernels(), deviceBytes.data(), shape,
                                  hostBytes.data(), testCase.padding.data());
        benchmark::DoNotOptimize(hostBytes.data());
        benchmark::ClobberMemory();
    }
    setThroughput(state, deviceBytes.size());
}

// What delivery pays per output: the host tensor's allocation, the copy, the hand-over.
void postprocess(benchmark::State& state, const PaddingCase& testCase) {
    const std::vector<TensorDescriptor> descriptors{descriptorFor(testCase)};
    const Bytes deviceBytes = pattern(product(descriptors[0].shape));
    QV::BasicTensorVector outputs(1);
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
    setThroughput(state, deviceBytes.size());
}

}  // namespace

BENCHMARK(BM_Memcpy)->Arg(224 * 224 * 4)->Arg(226 * 228 * 6)->Arg(20 * 20 * 88)->Arg(80 * 80 * 88);
BENCHMARK_CAPTURE(padInto, Rgb224, kRgb);
BENCHMARK_CAPTURE(padIntoPortable, Rgb224, kRgb);
BENCHMARK_CAPTURE(preprocess, Rgb224, kRgb);
BENCHMARK_CAPTURE(padInto, General224, kGeneral);
BENCHMARK_CAPTURE(padIntoPortable, General224, kGeneral);
BENCHMARK_CAPTURE(depadInto, Detector20, kDetector20);
BENCHMARK_CAPTURE(depadIntoPortable, Detector20, kDetector20);
BENCHMARK_CAPTURE(postprocess, Detector20, kDetector20);
BENCHMARK_CAPTURE(depadInto, Detector80, kDetector80);
BENCHMARK_CAPTURE(depadIntoPortable, Detector80, kDetector80);
BENCHMARK_CAPTURE(postprocess, Detector80, kDetector80);

BENCHMARK_MAIN();
