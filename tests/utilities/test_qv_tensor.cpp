// Tests of the tensor record: empty state, allocation, release, moves, element-type names and the
// aligned-buffer deleter. Leaks and double releases show up in the AddressSanitizer build.
#include "external_tensor.h"
#include "qv_tensor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using QV::BasicTensor;
using QV::QVType;

// Takes scales by value and moves it into the result, so callers can pass a brace list such as
// {{0.5, -7}, {0.25, 3}}, where each inner pair is a scale followed by its zero point.
BasicTensor::quant_params_t quantParams(int32_t axis,
                                        std::vector<BasicTensor::quant_params_t::scale_t> scales) {
    BasicTensor::quant_params_t params;
    params.axis = axis;
    params.scales = std::move(scales);
    return params;
}

// The empty state: after default construction and after dealloc().
void expectEmpty(const BasicTensor& tensor) {
    // The storage field is not checked here, because dealloc() leaves it as it was; tests that
    // care about storage check it themselves.
    EXPECT_EQ(tensor.id, -1);
    EXPECT_TRUE(tensor.name.empty());
    EXPECT_TRUE(tensor.shape.empty());
    EXPECT_EQ(tensor.quant_params.axis, -1);
    // Has to be an ASSERT, since the next lines index entry 0. A failed ASSERT returns from this
    // helper only, so the calling test carries on with its next statement.
    ASSERT_EQ(tensor.quant_params.scales.size(), 1U);
    // One entry with scale 1.0 and zero point 0 is the neutral quantization, which leaves values
    // unchanged.
    EXPECT_EQ(tensor.quant_params.scales[0].scale, 1.0);
    EXPECT_EQ(tensor.quant_params.scales[0].zero_point, 0);
    EXPECT_EQ(tensor.data, nullptr);
    EXPECT_FALSE(tensor.external);
    EXPECT_EQ(tensor.element_count, 0U);
    EXPECT_EQ(tensor.element_size, 0U);
    EXPECT_EQ(tensor.element_type, nullptr);
}

// What a moved-from tensor holds: like the empty state, but without any scale entry.
void expectMovedFrom(const BasicTensor& tensor) {
    EXPECT_EQ(tensor.id, -1);
    EXPECT_TRUE(tensor.name.empty());
    EXPECT_TRUE(tensor.shape.empty());
    // This is the difference from expectEmpty: the moved vector gives up even its default entry.
    // The axis is not checked, so these tests promise nothing about its value after a move.
    EXPECT_TRUE(tensor.quant_params.scales.empty());
    EXPECT_EQ(tensor.data, nullptr);
    EXPECT_FALSE(tensor.external);
    EXPECT_EQ(tensor.element_count, 0U);
    EXPECT_EQ(tensor.element_size, 0U);
    EXPECT_EQ(tensor.element_type, nullptr);
}

// Reads byteSize() bytes from data, so data must point to at least that many. With a byte size of
// 0 the range is empty and the result is true.
bool allBytesZero(const BasicTensor& tensor) {
    const auto* bytes = static_cast<const uint8_t*>(tensor.data);
    return std::all_of(bytes, bytes + tensor.byteSize(), [](uint8_t byte) { return byte == 0; });
}

TEST(BasicTensorTest, DefaultConstructionIsTheEmptyState) {
    BasicTensor tensor;
    expectEmpty(tensor);
    // Index 0 is the first alternative of the variant, which a default-constructed variant holds.
    EXPECT_EQ(tensor.storage.index(), 0U);
}

TEST(BasicTensorTest, AllocGivesAZeroFilledOwnedBufferAndCopiesTheDescription) {
    BasicTensor tensor;
    // Two entries with different values, one with a negative zero point, so that a copy that kept
    // only the first entry or the default one would show.
    const auto params = quantParams(3, {{0.5, -7}, {0.25, 3}});
    tensor.alloc<uint8_t>(4, "input", {1, 224, 224, 3}, params);

    EXPECT_EQ(tensor.id, 4);
    EXPECT_EQ(tensor.name, "input");
    EXPECT_EQ(tensor.shape, (std::vector<size_t>{1, 224, 224, 3}));
    EXPECT_EQ(tensor.quant_params.axis, 3);
    ASSERT_EQ(tensor.quant_params.scales.size(), 2U);
    EXPECT_EQ(tensor.quant_params.scales[1].scale, 0.25);
    EXPECT_EQ(tensor.quant_params.scales[1].zero_point, 3);
    // 1 * 224 * 224 * 3 = 150,528 elements. With one byte per element the byte size below is the
    // same number.
    EXPECT_EQ(tensor.element_count, 150'528U);
    EXPECT_EQ(tensor.element_size, 1U);
    EXPECT_EQ(tensor.byteSize(), 150'528U);
    // element_type is a pointer to a type_info, so it is dereferenced to compare the types
    // themselves and not two addresses.
    EXPECT_EQ(*tensor.element_type, typeid(uint8_t));
    EXPECT_FALSE(tensor.external);
    ASSERT_NE(tensor.data, nullptr);
    EXPECT_TRUE(allBytesZero(tensor));
}

struct AllocCase {
    const char* label;
    std::vector<size_t> shape;
    size_t expectedCount;
};

class AllocShapeTest : public ::testing::TestWithParam<AllocCase> {};

TEST_P(AllocShapeTest, ElementCountIsTheProductOfTheShape) {
    const AllocCase& testCase = GetParam();
    BasicTensor tensor;
    // The empty braces pass default quantization parameters, that is axis -1 and a single entry of
    // scale 1.0.
    tensor.alloc<float>(0, "t", testCase.shape, {});
    EXPECT_EQ(tensor.element_count, testCase.expectedCount);
    EXPECT_EQ(tensor.element_size, sizeof(float));
    EXPECT_EQ(*tensor.element_type, typeid(float));
    // Holds for the zero-element shape too: alloc must give a non-null pointer even when the byte
    // size is 0.
    ASSERT_NE(tensor.data, nullptr);
    EXPECT_TRUE(allBytesZero(tensor));
}

// The count starts from 1 and is multiplied by each dimension: no dimensions leave 1, {2, 3, 4, 5}
// gives 120, and one 0 in {4, 0, 2} makes the whole count 0. The labels become part of the test
// names, so they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Shapes, AllocShapeTest,
                         ::testing::Values(AllocCase{"EmptyShapeIsOneElement", {}, 1},
                                           AllocCase{"OneDimension", {7}, 7},
                                           AllocCase{"FourDimensions", {2, 3, 4, 5}, 120},
                                           AllocCase{"ZeroDimension", {4, 0, 2}, 0}),
                         [](const auto& testInfo) { return std::string(testInfo.param.label); });

// The same tensor is allocated three times with no dealloc() in between, so the size and type must
// be replaced on each call and not just set on the first one.
TEST(BasicTensorTest, AllocOfEachElementTypeRecordsItsSizeAndIdentity) {
    BasicTensor tensor;
    tensor.alloc<int8_t>(0, "a", {3}, {});
    EXPECT_EQ(tensor.element_size, 1U);
    EXPECT_EQ(*tensor.element_type, typeid(int8_t));
    tensor.alloc<double>(0, "a", {3}, {});
    EXPECT_EQ(tensor.element_size, 8U);
    EXPECT_EQ(*tensor.element_type, typeid(double));
    // 3 elements of 8 bytes each.
    EXPECT_EQ(tensor.byteSize(), 24U);
    tensor.alloc<uint16_t>(0, "a", {3}, {});
    EXPECT_EQ(tensor.element_size, 2U);
    EXPECT_EQ(*tensor.element_type, typeid(uint16_t));
}

TEST(BasicTensorTest, AllocAgainReleasesTheOldBufferAndForgetsTheOldDescription) {
    BasicTensor tensor;
    tensor.alloc<uint8_t>(1, "first", {8}, quantParams(0, {{2.0, 1}}));
    // Dirties the old buffer. If the allocator hands the same block out again, a missing zero fill
    // would show in allBytesZero below.
    static_cast<uint8_t*>(tensor.data)[0] = 0xAB;
    tensor.alloc<int8_t>(2, "second", {2, 2}, {});
    EXPECT_EQ(tensor.id, 2);
    EXPECT_EQ(tensor.name, "second");
    // The first call set axis 0 and scale 2.0; passing {} must bring back the defaults rather than
    // keep those values.
    EXPECT_EQ(tensor.quant_params.axis, -1);
    ASSERT_EQ(tensor.quant_params.scales.size(), 1U);
    EXPECT_EQ(tensor.quant_params.scales[0].scale, 1.0);
    EXPECT_EQ(tensor.element_count, 4U);
    EXPECT_TRUE(allBytesZero(tensor));
}

TEST(BasicTensorTest, AllocFromTheTensorsOwnFieldsKeepsThem) {
    BasicTensor tensor;
    tensor.alloc<uint8_t>(5, "self", {2, 3}, quantParams(1, {{0.5, 2}}));
    // The arguments are the very fields that alloc replaces. An alloc that reset the tensor before
    // it had secured them would end up with an empty name and shape, and an element count of 1
    // instead of 6.
    tensor.alloc<int8_t>(tensor.id, tensor.name, tensor.shape, tensor.quant_params);
    EXPECT_EQ(tensor.id, 5);
    EXPECT_EQ(tensor.name, "self");
    EXPECT_EQ(tensor.shape, (std::vector<size_t>{2, 3}));
    EXPECT_EQ(tensor.quant_params.axis, 1);
    ASSERT_EQ(tensor.quant_params.scales.size(), 1U);
    EXPECT_EQ(tensor.quant_params.scales[0].zero_point, 2);
    EXPECT_EQ(tensor.element_count, 6U);
    EXPECT_EQ(*tensor.element_type, typeid(int8_t));
}

TEST(BasicTensorTest, AllocOfAByteCountBeyondSizeTThrowsAndLeavesTheTensorEmpty) {
    BasicTensor tensor;
    tensor.alloc<uint8_t>(1, "before", {4}, {});
    // Half the range of size_t plus one, which is 2^63 where size_t has 64 bits. Doubling it wraps
    // around to exactly 0, so an unchecked product would look like a tiny, valid request.
    const size_t huge = std::numeric_limits<size_t>::max() / 2 + 1;
    // Here the element count still fits and only the multiplication by the 2-byte element size
    // overflows. The tensor held a buffer before the call, so the check after it also shows that a
    // failed alloc does not keep the old contents.
    EXPECT_THROW(tensor.alloc<uint16_t>(2, "wrapped", {huge}, {}), std::bad_array_new_length);
    expectEmpty(tensor);
    // With one-byte elements the overflow happens earlier, in the product of the dimensions: huge
    // * 2.
    EXPECT_THROW(tensor.alloc<uint8_t>(2, "wrapped", {huge, 2}, {}), std::bad_array_new_length);
    expectEmpty(tensor);
}

TEST(BasicTensorTest, DeallocReleasesAnOwnedBufferAndReturnsToTheEmptyState) {
    BasicTensor tensor;
    // The name must be too long for the string's internal buffer. A short name would have the same
    // capacity whether it was cleared or replaced by a new string, and the capacity check below
    // would prove nothing.
    tensor.alloc<uint8_t>(3, "a rather long tensor name beyond the short-string buffer", {4},
                          quantParams(0, {{0.1, 1}, {0.2, 2}}));
    tensor.storage = std::vector<float>{1.0F, 2.0F};
    const size_t nameCapacity = tensor.name.capacity();
    tensor.dealloc();
    expectEmpty(tensor);
    // An unchanged capacity means the name was cleared in place and its memory kept for the next
    // use.
    EXPECT_EQ(tensor.name.capacity(), nameCapacity);
    // storage is independent of the tensor's buffer, so dealloc() must not reset it. Index 10 is
    // the position of std::vector<float> among the variant's alternatives.
    ASSERT_EQ(tensor.storage.index(), 10U);
    EXPECT_EQ(std::get<std::vector<float>>(tensor.storage).size(), 2U);
}

TEST(BasicTensorTest, DeallocOfAnExternalBufferLeavesTheBufferAlone) {
    std::vector<uint8_t> hostBuffer(16, 0x5A);
    BasicTensor tensor = QVTest::externalTensor(hostBuffer, {16});
    // Gives the id a value other than -1, so that its reset by dealloc() can be seen.
    tensor.id = 9;
    tensor.dealloc();
    expectEmpty(tensor);
    EXPECT_EQ(hostBuffer, std::vector<uint8_t>(16, 0x5A));
}

TEST(BasicTensorTest, DestructionNeverReleasesAnExternalBuffer) {
    auto hostBuffer = std::make_unique<uint8_t[]>(8);
    {
        // The inner scope destroys the tensor while hostBuffer still owns the memory. If the
        // destructor released it as well, the same block would be freed twice.
        BasicTensor tensor;
        tensor.data = hostBuffer.get();
        tensor.external = true;
    }
    hostBuffer[7] = 1;  // Still ours: a release by the tensor would make this a use after free.
    EXPECT_EQ(hostBuffer[7], 1);
}

TEST(BasicTensorTest, MoveConstructionTakesEveryFieldAndEmptiesTheSource) {
    BasicTensor source;
    source.alloc<int8_t>(7, "moved", {2, 5}, quantParams(1, {{0.5, -3}}));
    source.storage = std::string("carried");
    // Remembered before the move, to show that the target takes over this very pointer and not a
    // copy of the bytes.
    void* const buffer = source.data;

    BasicTensor target(std::move(source));
    EXPECT_EQ(target.id, 7);
    EXPECT_EQ(target.name, "moved");
    EXPECT_EQ(target.shape, (std::vector<size_t>{2, 5}));
    EXPECT_EQ(target.quant_params.axis, 1);
    ASSERT_EQ(target.quant_params.scales.size(), 1U);
    EXPECT_EQ(target.quant_params.scales[0].zero_point, -3);
    EXPECT_EQ(target.data, buffer);
    EXPECT_FALSE(target.external);
    EXPECT_EQ(target.element_count, 10U);
    EXPECT_EQ(target.element_size, 1U);
    EXPECT_EQ(*target.element_type, typeid(int8_t));
    ASSERT_EQ(target.storage.index(), 1U);
    EXPECT_EQ(std::get<std::string>(target.storage), "carried");
    // Reading the source after the move is intended: the tensor defines what a moved-from object
    // holds.
    expectMovedFrom(source);
}

TEST(BasicTensorTest, MoveConstructionKeepsAnExternalBufferExternal) {
    std::vector<uint8_t> hostBuffer(4, 1);
    BasicTensor source;
    source.data = hostBuffer.data();
    source.external = true;
    BasicTensor target(std::move(source));
    EXPECT_EQ(target.data, hostBuffer.data());
    // The flag must travel with the pointer. If it were lost, the target's destructor would
    // release memory that belongs to hostBuffer.
    EXPECT_TRUE(target.external);
    EXPECT_FALSE(source.external);
}

TEST(BasicTensorTest, AMovedFromTensorCanBeReusedWithoutTouchingTheMovedBuffer) {
    BasicTensor source;
    source.alloc<uint8_t>(1, "a", {64}, {});
    static_cast<uint8_t*>(source.data)[0] = 42;
    BasicTensor target(std::move(source));

    // Allocates into the moved-from tensor and then releases that buffer. Had the source kept the
    // old pointer, one of these steps would free the memory target now owns, and the 42 could no
    // longer be read reliably.
    source.alloc<uint8_t>(2, "b", {3}, {});
    EXPECT_NE(source.data, target.data);
    source.dealloc();
    EXPECT_EQ(static_cast<uint8_t*>(target.data)[0], 42);
}

TEST(BasicTensorTest, MoveAssignmentReleasesTheTargetsBufferFirst) {
    BasicTensor source;
    source.alloc<uint8_t>(1, "source", {4}, {});
    void* const buffer = source.data;
    BasicTensor target;
    target.alloc<float>(2, "target", {100}, quantParams(0, {{3.0, 1}}));

    target = std::move(source);  // The target's float buffer would leak otherwise.
    EXPECT_EQ(target.id, 1);
    EXPECT_EQ(target.name, "source");
    EXPECT_EQ(target.data, buffer);
    EXPECT_EQ(target.element_count, 4U);
    // The target had axis 0; the source's default of -1 must replace it, so nothing of the old
    // description survives.
    EXPECT_EQ(target.quant_params.axis, -1);
    expectMovedFrom(source);
}

TEST(BasicTensorTest, MoveAssignmentOntoAnExternalTargetLeavesItsBufferAlone) {
    std::vector<uint8_t> hostBuffer(4, 9);
    BasicTensor target;
    target.data = hostBuffer.data();
    target.external = true;
    BasicTensor source;
    source.alloc<uint8_t>(1, "s", {2}, {});
    target = std::move(source);
    // The flag now describes the buffer taken from the source, which the target owns and must
    // release itself. Left true, that buffer would leak.
    EXPECT_FALSE(target.external);
    EXPECT_EQ(hostBuffer, std::vector<uint8_t>(4, 9));
}

TEST(BasicTensorTest, SelfMoveAssignmentKeepsTheTensor) {
    BasicTensor tensor;
    tensor.alloc<uint8_t>(1, "self", {2}, {});
    void* const buffer = tensor.data;
    BasicTensor& alias = tensor;
    // The alias names the same object, so this is a true self-move. An assignment that released
    // the target first and then took the source's fields would lose the buffer here.
    tensor = std::move(alias);
    EXPECT_EQ(tensor.data, buffer);
    EXPECT_EQ(tensor.name, "self");
}

TEST(BasicTensorTest, VectorsGrowByMovingTheirTensors) {
    QV::BasicTensorVector tensors;
    std::vector<void*> buffers;
    // 40 elements without a reserve() make the vector reallocate several times, and each time the
    // tensors already stored have to be transferred.
    for (int32_t i = 0; i < 40; ++i) {
        BasicTensor tensor;
        tensor.alloc<uint8_t>(i, "t", {16}, {});
        buffers.push_back(tensor.data);
        tensors.push_back(std::move(tensor));
    }
    for (size_t i = 0; i < tensors.size(); ++i) {
        // The same address as before the growth shows that the buffer was handed on. A copy would
        // have a new address, and a buffer shared by two tensors would be released twice.
        EXPECT_EQ(tensors[i].data, buffers[i]);
        EXPECT_EQ(tensors[i].id, static_cast<int32_t>(i));
    }
}

// The value is a plain integer so that the table can also hold numbers that match no enumerator.
struct TypeNameCase {
    int32_t value;
    const char* text;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter; without
// it, the raw bytes of the struct would be shown.
void PrintTo(const TypeNameCase& testCase, std::ostream* out) {
    *out << testCase.value << " is " << testCase.text;
}

class TypeNameTest : public ::testing::TestWithParam<TypeNameCase> {};

TEST_P(TypeNameTest, Type2CTypeStringGivesTheCTypeName) {
    // Compares the characters and not the pointers, so it does not matter where the returned text
    // is stored.
    EXPECT_STREQ(QV::Type2CTypeString(static_cast<QVType>(GetParam().value)), GetParam().text);
}

// Covers 0 to 9, the nearest values on either side (-1 and 10) and both ends of int32_t.
// Everything outside 0 to 9 must give "void" instead of reading past a table or failing.
INSTANTIATE_TEST_SUITE_P(
    AllValues, TypeNameTest,
    ::testing::Values(TypeNameCase{0, "float32_t"}, TypeNameCase{1, "uint8_t"},
                      TypeNameCase{2, "int8_t"}, TypeNameCase{3, "uint16_t"},
                      TypeNameCase{4, "int16_t"}, TypeNameCase{5, "int32_t"},
                      TypeNameCase{6, "int64_t"}, TypeNameCase{7, "float64_t"},
                      TypeNameCase{8, "uint32_t"}, TypeNameCase{9, "uint64_t"},
                      TypeNameCase{10, "void"}, TypeNameCase{-1, "void"},
                      TypeNameCase{std::numeric_limits<int32_t>::min(), "void"},
                      TypeNameCase{std::numeric_limits<int32_t>::max(), "void"}));

// Pins enumerators to the numbers that TypeNameTest uses raw: UInt8 is 1 here, and 1 gives
// "uint8_t" there. Inserting or reordering enumerators would break this.
TEST(QVTypeTest, EnumeratorsHaveTheirInterfaceValues) {
    EXPECT_EQ(static_cast<int32_t>(QVType::Float32), 0);
    EXPECT_EQ(static_cast<int32_t>(QVType::UInt8), 1);
    EXPECT_EQ(static_cast<int32_t>(QVType::Int8), 2);
    EXPECT_EQ(static_cast<int32_t>(QVType::Float64), 7);
    EXPECT_EQ(static_cast<int32_t>(QVType::UInt32), 8);
    EXPECT_EQ(static_cast<int32_t>(QVType::UInt64), 9);
}

// A deleter of another side (say the host's) that counts what it is handed. Like its base, it is
// never destroyed through a base pointer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class CountingDeleter : public QV::_AlignedDeleter {
  public:
    // Counts the call and then lets the base class do the release, so the blocks in the test are
    // really freed.
    void _free(void* memory) const override {
        ++released;
        QV::_AlignedDeleter::_free(memory);
    }
    // Mutable because _free is const but has to count.
    mutable int released = 0;
};
#pragma GCC diagnostic pop

TEST(AlignedDeleterTest, ReleasesThroughTheVirtualSlotAndSkipsNull) {
    CountingDeleter counting;
    // Calls go through a reference to the base class, so the count rises only if the call operator
    // reaches _free by virtual dispatch.
    const QV::_AlignedDeleter& deleter = counting;
    // std::aligned_alloc expects a size that is a multiple of the alignment; 256 is 4 * 64.
    deleter(static_cast<uint8_t*>(std::aligned_alloc(64, 256)));
    EXPECT_EQ(counting.released, 1);
    // Null must be filtered out before _free is called, for typed and void pointers alike, so the
    // count stays at 1.
    deleter(static_cast<uint8_t*>(nullptr));
    deleter(static_cast<void*>(nullptr));
    EXPECT_EQ(counting.released, 1);
    deleter(std::aligned_alloc(64, 64));
    EXPECT_EQ(counting.released, 2);
}

TEST(AlignedDeleterTest, OwnsAnAlignedBlockInAUniquePointer) {
    std::unique_ptr<uint8_t[], QV::_AlignedDeleter> block(
        static_cast<uint8_t*>(std::aligned_alloc(64, 4096)));
    ASSERT_NE(block.get(), nullptr);
    // An address that is a multiple of 64 leaves no remainder.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block.get()) % 64, 0U);
    // Writes the last of the 4096 bytes, so the sanitizer would report a block that is too short.
    block[4095] = 1;
    block.reset();  // Released with free; a mismatch or leak fails under the sanitizer.
    EXPECT_EQ(block.get(), nullptr);
}

}  // namespace
