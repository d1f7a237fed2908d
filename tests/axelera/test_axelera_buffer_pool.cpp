// The per-core buffer pool: reuse by byte size, the bound, tensors that keep ordinary ownership,
// and the pool as pre- and postprocessing use it.

#include "axelera_buffer_pool.h"
#include "axelera_tensor_padding.h"
#include "external_tensor.h"

#include "qv_tensor.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <cstring>
#include <new>
#include <set>
#include <thread>
#include <typeinfo>
#include <vector>

namespace {

using Shape = std::vector<size_t>;

QV::BasicTensor::quant_params_t quantisation(double scale, int64_t zeroPoint) {
    QV::BasicTensor::quant_params_t params;
    params.scales[0] = {scale, zeroPoint};
    return params;
}

QV::BasicTensor pooledTensor(AxeleraBufferPool& pool, const Shape& shape) {
    QV::BasicTensor tensor;
    pool.allocUninitialized<int8_t>(tensor, 3, "pooled", shape, {});
    return tensor;
}

TEST(AxeleraBufferPool, GivesTheTensorWhatAllocGivesIt) {
    AxeleraBufferPool pool;
    QV::BasicTensor tensor;
    pool.allocUninitialized<uint8_t>(tensor, 4, "output", {1, 2, 3, 5}, quantisation(0.25, 9));
    EXPECT_EQ(tensor.id, 4);
    EXPECT_EQ(tensor.name, "output");
    EXPECT_EQ(tensor.shape, (Shape{1, 2, 3, 5}));
    EXPECT_EQ(tensor.element_count, 30U);
    EXPECT_EQ(tensor.element_size, 1U);
    ASSERT_NE(tensor.element_type, nullptr);
    EXPECT_EQ(*tensor.element_type, typeid(uint8_t));
    EXPECT_NE(tensor.data, nullptr);
    EXPECT_FALSE(tensor.external);
    EXPECT_EQ(tensor.quant_params.axis, -1);
    ASSERT_EQ(tensor.quant_params.scales.size(), 1U);
    EXPECT_EQ(tensor.quant_params.scales[0].scale, 0.25);
    EXPECT_EQ(tensor.quant_params.scales[0].zero_point, 9);
    // The whole buffer is writable (ASan checks the bounds).
    std::memset(tensor.data, 0x5A, tensor.byteSize());
}

TEST(AxeleraBufferPool, ReusesARecycledBlockOfTheSameByteSizeOnly) {
    AxeleraBufferPool pool;
    QV::BasicTensor first = pooledTensor(pool, {1, 4, 4, 8});
    void* block = first.data;
    pool.recycle(first);
    EXPECT_EQ(first.data, nullptr);
    EXPECT_EQ(first.shape, (Shape{1, 4, 4, 8}));
    EXPECT_EQ(pool.heldBlocks(), 1U);

    // Another byte size does not take it.
    QV::BasicTensor other = pooledTensor(pool, {1, 4, 4, 9});
    EXPECT_NE(other.data, block);
    EXPECT_EQ(pool.heldBlocks(), 1U);

    // The same byte size does, whatever the shape and element type.
    QV::BasicTensor second;
    pool.allocUninitialized<uint16_t>(second, 0, "wide", {2, 32}, {});
    EXPECT_EQ(second.data, block);
    EXPECT_EQ(second.element_count, 64U);
    EXPECT_EQ(second.element_size, 2U);
    EXPECT_EQ(pool.heldBlocks(), 0U);
}

TEST(AxeleraBufferPool, RecyclesTheOldBufferOfATensorItRefills) {
    AxeleraBufferPool pool;
    QV::BasicTensor tensor = pooledTensor(pool, {1, 1, 1, 64});
    void* block = tensor.data;
    pool.allocUninitialized<int8_t>(tensor, 1, "again", {1, 1, 1, 64}, {});
    EXPECT_EQ(tensor.data, block);
    EXPECT_EQ(tensor.name, "again");
    EXPECT_EQ(pool.heldBlocks(), 0U);
}

TEST(AxeleraBufferPool, HoldsAtMostItsCapacityAndKeepsTheNewest) {
    constexpr size_t kCapacity = 3;
    AxeleraBufferPool pool(kCapacity);
    std::vector<QV::BasicTensor> tensors;
    std::vector<void*> blocks;
    for (size_t i = 0; i < kCapacity + 2; ++i) {
        tensors.push_back(pooledTensor(pool, {1, 1, 1, 128}));
        blocks.push_back(tensors.back().data);
    }
    for (QV::BasicTensor& tensor : tensors) {
        pool.recycle(tensor);
    }
    EXPECT_EQ(pool.heldBlocks(), kCapacity);
    // The two oldest were freed; the held ones come back newest first.
    std::vector<void*> reused;
    for (size_t i = 0; i < kCapacity; ++i) {
        reused.push_back(pooledTensor(pool, {1, 1, 1, 128}).data);
        // The temporary frees its buffer itself: the pool does not get it back.
        EXPECT_EQ(pool.heldBlocks(), kCapacity - 1 - i);
    }
    EXPECT_EQ(reused, (std::vector<void*>{blocks[4], blocks[3], blocks[2]}));
}

TEST(AxeleraBufferPool, LeavesBuffersItDoesNotOwnAlone) {
    AxeleraBufferPool pool;
    std::vector<uint8_t> hostBytes(16, 7);
    QV::BasicTensor external = QVTest::externalTensor(hostBytes, {1, 1, 1, 16});
    pool.recycle(external);
    EXPECT_EQ(external.data, hostBytes.data());
    EXPECT_TRUE(external.external);

    QV::BasicTensor empty;
    pool.recycle(empty);
    EXPECT_EQ(pool.heldBlocks(), 0U);

    // An owned buffer of no bytes is freed rather than held: nothing could reuse it.
    QV::BasicTensor zeroSized;
    zeroSized.alloc<uint8_t>(0, "none", {1, 0, 4, 3}, {});
    pool.recycle(zeroSized);
    EXPECT_EQ(zeroSized.data, nullptr);
    EXPECT_EQ(pool.heldBlocks(), 0U);
}

TEST(AxeleraBufferPool, WithoutCapacityHoldsNothing) {
    AxeleraBufferPool pool(0);
    QV::BasicTensor tensor = pooledTensor(pool, {1, 2, 2, 2});
    pool.recycle(tensor);
    EXPECT_EQ(tensor.data, nullptr);
    EXPECT_EQ(pool.heldBlocks(), 0U);
}

// Tensors that never come back, buffers adopted from elsewhere, and a pool destroyed with blocks
// held: every block is freed exactly once by whoever owns it last (ASan in the dev preset reports
// a leak, a double free or an array/scalar mismatch).
TEST(AxeleraBufferPool, EveryBlockIsFreedOnceByItsLastOwner) {
    QV::BasicTensor outlivesThePool;
    {
        AxeleraBufferPool pool;
        outlivesThePool = pooledTensor(pool, {1, 8, 8, 8});
        QV::BasicTensor adopted;
        adopted.alloc<int8_t>(0, "made by alloc", {1, 8, 8, 8}, {});
        pool.recycle(adopted);
        QV::BasicTensor dropped = pooledTensor(pool, {1, 2, 2, 2});
        QV::BasicTensor heldAtTheEnd = pooledTensor(pool, {1, 3, 3, 3});
        pool.recycle(heldAtTheEnd);
        EXPECT_EQ(pool.heldBlocks(), 2U);
        pool.release();
        EXPECT_EQ(pool.heldBlocks(), 0U);
        QV::BasicTensor afterRelease = pooledTensor(pool, {1, 3, 3, 3});
        pool.recycle(afterRelease);
        EXPECT_EQ(pool.heldBlocks(), 1U);
    }
    std::memset(outlivesThePool.data, 1, outlivesThePool.byteSize());
}

TEST(AxeleraBufferPool, AnOverflowingShapeLeavesTheTensorEmpty) {
    AxeleraBufferPool pool;
    QV::BasicTensor tensor = pooledTensor(pool, {1, 1, 1, 4});
    EXPECT_THROW(pool.allocUninitialized<uint32_t>(tensor, 1, "huge", {SIZE_MAX / 2, 3}, {}),
                 std::bad_array_new_length);
    EXPECT_EQ(tensor.data, nullptr);
    EXPECT_EQ(tensor.id, -1);
    EXPECT_TRUE(tensor.shape.empty());
    EXPECT_EQ(tensor.element_count, 0U);
    // Its old buffer went to the pool, not astray.
    EXPECT_EQ(pool.heldBlocks(), 1U);
}

// Intake and delivery share a core's pool from two threads: no buffer is ever given to two
// tensors at once, whatever the interleaving.
TEST(AxeleraBufferPool, TwoThreadsNeverShareABuffer) {
    constexpr size_t kRounds = 2000;
    constexpr size_t kBytes = 256;
    AxeleraBufferPool pool(4);
    std::barrier start(2);
    std::vector<size_t> mismatches(2, 0);
    auto work = [&](size_t index) {
        start.arrive_and_wait();
        const auto mark = static_cast<uint8_t>(index + 1);
        for (size_t round = 0; round < kRounds; ++round) {
            QV::BasicTensor tensor;
            pool.allocUninitialized<uint8_t>(tensor, 0, "shared", {kBytes}, {});
            auto* bytes = static_cast<uint8_t*>(tensor.data);
            std::memset(bytes, mark, kBytes);
            std::this_thread::yield();
            for (size_t b = 0; b < kBytes; ++b) {
                mismatches[index] += bytes[b] != mark ? 1 : 0;
            }
            if (round % 3 != 2) {
                pool.recycle(tensor);
            }
        }
    };
    std::thread other(work, 1);
    work(0);
    other.join();
    EXPECT_EQ(mismatches, (std::vector<size_t>{0, 0}));
    EXPECT_LE(pool.heldBlocks(), 4U);
}

// --- the pool in pre- and postprocessing --------------------------------------------------------

TensorDescriptor descriptorFor(const Shape& device, const Shape& padding) {
    TensorDescriptor descriptor;
    descriptor.shape = device;
    descriptor.padding = padding;
    return descriptor;
}

TEST(PostprocessOutputs, GivesEachDeviceBufferBackToThePoolAndTheHostOwnedBuffers) {
    AxeleraBufferPool pool;
    const std::vector<TensorDescriptor> descriptors{
        descriptorFor({1, 2, 2, 8}, {0, 0, 0, 0, 0, 0, 0, 3}),
        descriptorFor({1, 4, 4, 2}, {0, 0, 1, 1, 1, 1, 0, 0}),
    };
    QV::BasicTensorVector outputs(2);
    std::set<void*> deviceBlocks;
    for (size_t i = 0; i < 2; ++i) {
        pool.allocUninitialized<int8_t>(outputs[i], static_cast<int32_t>(i),
                                        "axelera_inference_output", descriptors[i].shape, {});
        std::memset(outputs[i].data, 0x90, outputs[i].byteSize());
        deviceBlocks.insert(outputs[i].data);
    }

    postprocessOutputs(outputs, descriptors, 2, &pool);

    EXPECT_EQ(pool.heldBlocks(), 2U);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(outputs[i].name, "postprocessed_tensor");
        EXPECT_FALSE(outputs[i].external);
        EXPECT_EQ(deviceBlocks.count(outputs[i].data), 0U) << "output " << i;
        const auto* bytes = static_cast<const uint8_t*>(outputs[i].data);
        for (size_t b = 0; b < outputs[i].byteSize(); ++b) {
            ASSERT_EQ(bytes[b], 0x10) << "output " << i << " byte " << b;
        }
    }
    // The next frame's device outputs are the same blocks.
    QV::BasicTensor next;
    pool.allocUninitialized<int8_t>(next, 0, "axelera_inference_output", descriptors[0].shape, {});
    EXPECT_EQ(deviceBlocks.count(next.data), 1U);
}

TEST(PreprocessInputs, TakesTheDeviceBufferFromThePool) {
    AxeleraBufferPool pool;
    const Shape host{1, 2, 3, 3};
    const std::vector<TensorDescriptor> descriptors{
        descriptorFor({1, 2, 3, 4}, {0, 0, 0, 0, 0, 0, 0, 1})};
    QV::BasicTensor earlier;
    pool.allocUninitialized<int8_t>(earlier, 0, "earlier frame", descriptors[0].shape, {});
    std::memset(earlier.data, 0x33, earlier.byteSize());
    void* block = earlier.data;
    pool.recycle(earlier);

    std::vector<uint8_t> hostBytes(18, 200);
    QV::BasicTensorVector inputs;
    inputs.push_back(QVTest::externalTensor(hostBytes, host));

    preprocessInputs(inputs, descriptors, 1, &pool);

    EXPECT_EQ(inputs[0].data, block);
    EXPECT_FALSE(inputs[0].external);
    EXPECT_EQ(pool.heldBlocks(), 0U);
    // The earlier frame's bytes are all overwritten: 200 - 128 = 72, then the 127 marker.
    const auto* bytes = static_cast<const uint8_t*>(inputs[0].data);
    for (size_t pixel = 0; pixel < 6; ++pixel) {
        EXPECT_EQ(bytes[4 * pixel], 72);
        EXPECT_EQ(bytes[4 * pixel + 1], 72);
        EXPECT_EQ(bytes[4 * pixel + 2], 72);
        EXPECT_EQ(bytes[4 * pixel + 3], 127);
    }
}

}  // namespace
