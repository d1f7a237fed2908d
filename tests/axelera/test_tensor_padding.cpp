// Input padding and output de-padding of the Metis back end, checked against a recomputation
// from the index formulas of the two layouts.

#include "axelera_tensor_padding.h"
#include "axelera_tensor_padding_kernels.h"
#include "expect_report.h"
#include "external_tensor.h"
#include "padding_reference.h"
#include "trace_record_capture.h"

#include "qv_error_handling.h"
#include "qv_tensor.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <ostream>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using Shape = std::vector<size_t>;
using Bytes = std::vector<uint8_t>;

// Deterministic bytes that include both ends of the range.
Bytes pattern(size_t count, uint32_t seed) {
    Bytes bytes(count);
    // Unsigned arithmetic wraps modulo 2^32 by definition, so a seed gives the same bytes on each
    // platform, and seed 0 starts from state 1. The top byte is taken because the low bits of such
    // a multiply-and-add generator repeat after short periods.
    uint32_t state = seed * 2654435761U + 1U;
    for (size_t i = 0; i < count; ++i) {
        state = state * 1664525U + 1013904223U;
        bytes[i] = static_cast<uint8_t>(state >> 24);
    }
    // The two ends are forced in because random bytes might miss them in a short run: 0 becomes
    // -128 on the device and 255 becomes 127. A single byte keeps its generated value, and a count
    // of zero must not index at all.
    if (count > 1) {
        bytes[0] = 0;
        bytes[1] = 255;
    }
    return bytes;
}

using QVTest::externalTensor;
using QVTest::paddedShape;
using QVTest::referenceDepad;
using QVTest::referencePad;

// Takes the host shape and derives the device shape from it, so the two agree by construction.
// Padding holds two entries per dimension, before and after: for dimension d they are entries 2d
// and 2d+1. Host 1x4x4x3 with {0, 0, 1, 1, 2, 2, 0, 0} gives device 1x6x8x3. The quantisation
// stays at its default unless a test sets it.
TensorDescriptor descriptorFor(const Shape& host, const Shape& padding) {
    TensorDescriptor descriptor;
    descriptor.shape = paddedShape(host, padding);
    descriptor.padding = padding;
    return descriptor;
}

// Copies the tensor's content out as unsigned bytes, whatever its element type, so that signed
// device tensors and unsigned host tensors can both be compared with the reference results.
Bytes bytesOf(const QV::BasicTensor& tensor) {
    const auto* begin = static_cast<const uint8_t*>(tensor.data);
    return Bytes(begin, begin + tensor.byteSize());
}

// The portable kernels come first and are present in each list, so loops over the result run at
// least once. An accessor that returns null drops its variant from the list; the tests then cover
// fewer variants instead of failing.
std::vector<const AxeleraPadding::PaddingKernels*> kernelVariants() {
    std::vector<const AxeleraPadding::PaddingKernels*> variants{&AxeleraPadding::portableKernels()};
    if (AxeleraPadding::avx2Kernels() != nullptr) {
        variants.push_back(AxeleraPadding::avx2Kernels());
    }
    if (AxeleraPadding::avx512Kernels() != nullptr) {
        variants.push_back(AxeleraPadding::avx512Kernels());
    }
    return variants;
}

// Needs a shape of at least four entries, since the indexing is unchecked. The rank-2 and empty
// shapes of the fault tests therefore go through the tensor functions and not through this helper.
AxeleraPadding::Shape4 shape4(const Shape& shape) {
    return {shape[0], shape[1], shape[2], shape[3]};
}

using QVTest::expectReport;

// One row of the padding table: a host shape of four dimensions and the eight before/after padding
// entries. The device shape is not stored but derived, so a row cannot contradict itself. For a
// table row the name also becomes part of a GoogleTest test name, which allows only letters,
// digits and underscores and must be unique.
struct PaddingCase {
    const char* name;
    Shape host;
    Shape padding;
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of PaddingCase. Without it a failing parameter would be printed as a dump of the struct's raw
// bytes.
void PrintTo(const PaddingCase& testCase, std::ostream* stream) {
    *stream << testCase.name;
}

// Rows with a zero host dimension still matter: NoHostRows has no host bytes, yet its device shape
// is 1x2x4x4, so 32 padding bytes must be written. DetectorEmptyRows likewise grows from 1x3x0x85
// to 1x5x2x88. For de-padding, the same rows expect an empty result.
const PaddingCase kPaddingCases[] = {
    {"RgbToFourChannels", {1, 224, 224, 3}, {0, 0, 0, 0, 0, 0, 0, 1}},
    {"RowsAndColumns", {1, 4, 4, 3}, {0, 0, 1, 1, 2, 2, 0, 0}},
    {"ChannelsBeforeAndAfter", {1, 2, 3, 3}, {0, 0, 0, 0, 0, 0, 1, 2}},
    {"TwoTrailingChannels", {1, 3, 4, 6}, {0, 0, 0, 0, 0, 0, 0, 2}},
    {"Batch", {2, 3, 5, 4}, {1, 2, 0, 0, 0, 0, 0, 0}},
    {"RgbWithBorders", {1, 7, 37, 3}, {0, 0, 1, 2, 3, 1, 0, 1}},
    {"RgbOddWidth", {1, 3, 13, 3}, {0, 0, 0, 0, 0, 0, 0, 1}},
    {"RgbSinglePixel", {1, 1, 1, 3}, {0, 0, 0, 0, 0, 0, 0, 1}},
    {"DetectorHead", {1, 20, 20, 85}, {0, 0, 0, 0, 0, 0, 0, 3}},
    {"LargeDetectorHead", {1, 80, 80, 85}, {0, 0, 0, 0, 0, 0, 0, 3}},
    {"WideChannelsLeading", {1, 3, 4, 40}, {0, 0, 0, 0, 1, 0, 5, 2}},
    {"SixteenChannelsFramed", {1, 20, 20, 16}, {0, 0, 1, 1, 1, 1, 0, 0}},
    {"NineChannelsMarker", {1, 2, 3, 9}, {0, 0, 0, 0, 0, 0, 0, 1}},
    {"FiveChannels", {1, 3, 3, 5}, {0, 0, 0, 0, 2, 0, 0, 1}},
    {"OneChannel", {1, 4, 4, 1}, {0, 0, 0, 0, 0, 0, 2, 1}},
    {"OneChannelMarker", {1, 3, 7, 1}, {0, 0, 0, 0, 1, 1, 0, 1}},
    {"NoPadding", {1, 8, 8, 3}, {0, 0, 0, 0, 0, 0, 0, 0}},
    {"Everywhere", {2, 3, 4, 5}, {1, 1, 2, 1, 1, 2, 3, 4}},
    {"NoHostRows", {1, 0, 4, 3}, {0, 0, 1, 1, 0, 0, 0, 1}},
    {"NoHostChannels", {1, 2, 2, 0}, {0, 0, 0, 0, 0, 0, 1, 1}},
    {"RgbRowsAtOddPixels", {1, 5, 67, 3}, {0, 0, 0, 0, 1, 0, 0, 1}},
    {"RgbLongRows", {2, 2, 150, 3}, {0, 0, 1, 0, 0, 0, 0, 1}},
    {"WidePixelsOneTrailing", {1, 3, 9, 64}, {0, 0, 0, 0, 0, 0, 0, 1}},
    {"WidePixelsLeadingFour", {1, 2, 7, 130}, {0, 0, 0, 0, 0, 1, 4, 0}},
    {"DetectorRowsFramed", {1, 4, 5, 85}, {0, 0, 1, 0, 1, 1, 0, 3}},
    {"DetectorEmptyRows", {1, 3, 0, 85}, {0, 0, 1, 1, 1, 1, 0, 3}},
};

// Carries no state of its own; each TEST_P below runs once per row of kPaddingCases, so a new row
// is checked for padding, de-padding and the round trip without further code.
class PaddingTable : public ::testing::TestWithParam<PaddingCase> {};

// Runs the layout first through pad_tensor, the entry point that works on tensors and a
// descriptor, and then through padWalk on bare pointers. Both must match the same reference, so a
// failure in the first part alone points at the tensor layer and not at a kernel.
TEST_P(PaddingTable, PadWritesEveryDeviceByteAsTheFormulaSays) {
    const PaddingCase& testCase = GetParam();
    Bytes hostBytes = pattern(QVTest::elementCount(testCase.host), 1);
    const Bytes expected = referencePad(hostBytes, testCase.host, testCase.padding);
    const TensorDescriptor descriptor = descriptorFor(testCase.host, testCase.padding);

    // A device buffer full of stale bytes must come out exactly as a zero-filled one would.
    Bytes deviceBytes(expected.size(), 0xA5);
    QV::BasicTensor host = externalTensor(hostBytes, testCase.host);
    QV::BasicTensor device = externalTensor(deviceBytes, descriptor.shape);
    pad_tensor(host, device, descriptor);
    EXPECT_EQ(deviceBytes, expected);

    // pad_tensor takes no kernel argument, so the variants are covered by calling the walk
    // directly. The dedicated RGB flag is also set for layouts that are not RGB, where it must not
    // alter the result. The different fill value, 0x5A instead of 0xA5, makes it unlikely that an
    // unwritten byte matches by chance.
    for (const AxeleraPadding::PaddingKernels* kernels : kernelVariants()) {
        for (bool dedicatedRgb : {true, false}) {
            Bytes walked(expected.size(), 0x5A);
            AxeleraPadding::padWalk(*kernels, hostBytes.data(), shape4(testCase.host),
                                    walked.data(), testCase.padding.data(), dedicatedRgb);
            EXPECT_EQ(walked, expected) << kernels->name << (dedicatedRgb ? " dedicated" : "");
        }
    }
}

TEST_P(PaddingTable, DepadReadsTheDataBytesAsTheFormulaSays) {
    const PaddingCase& testCase = GetParam();
    const TensorDescriptor descriptor = descriptorFor(testCase.host, testCase.padding);
    // The pattern covers the padding positions too, not just the data. If de-padding read from a
    // wrong position, a padding byte would land in the host buffer and, unless the two values
    // happen to coincide, differ from the expected one.
    Bytes deviceBytes = pattern(QVTest::elementCount(descriptor.shape), 2);
    const Bytes expected = referenceDepad(deviceBytes, testCase.host, testCase.padding);

    Bytes hostBytes(expected.size(), 0xA5);
    QV::BasicTensor device = externalTensor(deviceBytes, descriptor.shape);
    QV::BasicTensor host = externalTensor(hostBytes, testCase.host);
    depad_tensor(device, host, descriptor);
    EXPECT_EQ(hostBytes, expected);

    for (const AxeleraPadding::PaddingKernels* kernels : kernelVariants()) {
        Bytes walked(expected.size(), 0x5A);
        AxeleraPadding::depadWalk(*kernels, deviceBytes.data(), shape4(testCase.host),
                                  walked.data(), testCase.padding.data());
        EXPECT_EQ(walked, expected) << kernels->name;
    }
}

// The device bytes come from the reference and not from pad_tensor, so an error in padding cannot
// cancel out an equal one in de-padding. This test uses activeKernels() only; the separate
// variants are compared in the test above.
TEST_P(PaddingTable, DepadUndoesPad) {
    const PaddingCase& testCase = GetParam();
    const Bytes original = pattern(QVTest::elementCount(testCase.host), 3);
    Bytes restored(original.size());
    Bytes device = referencePad(original, testCase.host, testCase.padding);
    AxeleraPadding::depadWalk(AxeleraPadding::activeKernels(), device.data(), shape4(testCase.host),
                              restored.data(), testCase.padding.data());
    EXPECT_EQ(restored, original);
}

INSTANTIATE_TEST_SUITE_P(Cases, PaddingTable, ::testing::ValuesIn(kPaddingCases),
                         [](const ::testing::TestParamInfo<PaddingCase>& param) {
                             // The row's name replaces the default numeric suffix, giving names
                             // such as Cases/PaddingTable.DepadUndoesPad/RgbToFourChannels that
                             // can be selected with a test filter and stay valid when rows are
                             // inserted.
                             return std::string(param.param.name);
                         });

// The one rule relating device shape, padding and host shape, which the manifest check, padding
// and de-padding share.
TEST(HostShape, IsTheDeviceShapeLessThePaddingAndNamesTheFirstDimensionItExceeds) {
    // The largest size_t serves two purposes: as an expected host size it is the wrapped result of
    // 2 - 3, and as a padding entry it makes the sum of before and after overflow.
    constexpr size_t kMax = ~size_t{0};
    struct Case {
        Shape device;
        Shape padding;
        Shape host;
        std::vector<bool> fits;  // per dimension
        // Equals the rank when no dimension is exceeded, so its meaning depends on the row: 2
        // names the third dimension of a four-dimensional shape, but says "all fit" for the shape
        // {4, 4}. The empty shape gives 0.
        size_t firstExceeded;
    };
    // Padding that uses up a whole dimension still fits and leaves size 0, as 4 - 0 - 4 does in
    // the rank-2 row, whose surplus padding entries (the nines) are ignored. In the overflow row
    // kMax + 2 wraps to 1, so 5 - 1 yields a plausible 4 although the dimension must be reported
    // as not fitting.
    const Case cases[] = {
        {{1, 224, 224, 4}, {0, 0, 0, 0, 0, 0, 0, 1}, {1, 224, 224, 3}, {1, 1, 1, 1}, 4},
        {{1, 6, 8, 3}, {0, 0, 1, 1, 2, 2, 0, 0}, {1, 4, 4, 3}, {1, 1, 1, 1}, 4},
        {{1, 2, 2, 2}, {0, 1, 1, 1, 0, 0, 0, 0}, {0, 0, 2, 2}, {1, 1, 1, 1}, 4},
        {{1, 2, 2, 2}, {0, 0, 0, 0, 2, 1, 3, 0}, {1, 2, kMax, kMax}, {1, 1, 0, 0}, 2},
        // An overflowing sum does not fit, although its wrap-around looks like a size.
        {{1, 1, 5, 1}, {0, 0, 0, 0, kMax, 2, 0, 0}, {1, 1, 4, 1}, {1, 1, 0, 1}, 2},
        {{4, 4}, {1, 1, 0, 4, 9, 9, 9, 9}, {2, 0}, {1, 1}, 2},
        {{}, {0, 0, 0, 0, 0, 0, 0, 0}, {}, {}, 0},
    };
    for (const Case& c : cases) {
        // 99 is not an expected result of any row, so the comparison also proves that the function
        // writes its output argument each time, including for the empty shape.
        size_t exceeded = 99;
        EXPECT_EQ(axeleraHostShape(c.device, c.padding, &exceeded), c.host);
        EXPECT_EQ(exceeded, c.firstExceeded);
        for (size_t d = 0; d < c.device.size(); ++d) {
            size_t size = 0;
            // The size is compared even where the answer is false: the function then still
            // delivers the wrapped difference. Callers must therefore decide by the returned flag
            // and not by whether the size looks reasonable.
            EXPECT_EQ(axeleraHostSize(c.device, c.padding, d, size), c.fits[d]) << d;
            EXPECT_EQ(size, c.host[d]) << d;
        }
    }
}

// Host values are shifted by flipping the top bit, which equals subtracting 128: 0 becomes -128,
// 128 becomes 0 and 255 becomes 127. After each RGB pixel the added fourth channel holds 127, so
// two pixels of three bytes fill eight device bytes. The expected values are written out by hand
// and do not depend on the reference helpers.
TEST(PadTensor, ShiftsValuesAndMarksTheFourthChannel) {
    Bytes hostBytes{0, 255, 128, 1, 2, 3};
    const Shape hostShape{1, 1, 2, 3};
    const TensorDescriptor descriptor = descriptorFor(hostShape, {0, 0, 0, 0, 0, 0, 0, 1});
    Bytes deviceBytes(8);
    QV::BasicTensor host = externalTensor(hostBytes, hostShape);
    QV::BasicTensor device = externalTensor(deviceBytes, descriptor.shape);
    pad_tensor(host, device, descriptor);
    std::vector<int8_t> values(8);
    std::memcpy(values.data(), deviceBytes.data(), 8);
    EXPECT_EQ(values, (std::vector<int8_t>{-128, 127, 0, 127, -127, -126, -125, 127}));
}

// The inverse shift adds 128: -128 becomes 0, 0 becomes 128 and 127 becomes 255. The fourth device
// value, 55, sits in the padding channel and must not appear in the host bytes; it is deliberately
// not 127, so the test also shows that the channel's content has no influence.
TEST(DepadTensor, ShiftsSignedValuesIntoTheUnsignedRange) {
    std::vector<int8_t> values{-128, 0, 127, 55};
    Bytes deviceBytes(4);
    std::memcpy(deviceBytes.data(), values.data(), 4);
    const Shape hostShape{1, 1, 1, 3};
    const TensorDescriptor descriptor = descriptorFor(hostShape, {0, 0, 0, 0, 0, 0, 0, 1});
    Bytes hostBytes(3);
    QV::BasicTensor device = externalTensor(deviceBytes, descriptor.shape);
    QV::BasicTensor host = externalTensor(hostBytes, hostShape);
    depad_tensor(device, host, descriptor);
    EXPECT_EQ(hostBytes, (Bytes{0, 128, 255}));
}

// Every width exercises a different split between vector steps and the scalar head and tail.
TEST(PaddingKernels, DedicatedRgbLoopEqualsTheGeneralWalkForEveryWidth) {
    const Shape padding{0, 0, 0, 0, 0, 0, 0, 1};
    for (const AxeleraPadding::PaddingKernels* kernels : kernelVariants()) {
        for (size_t width = 0; width <= 80; ++width) {
            // One row of the given width, so the whole image is a single run. Width 0 yields empty
            // buffers on both sides and must pass without an access.
            const Shape host{1, 1, width, 3};
            // Exact-size heap buffers: a read or write outside the run is caught by ASan.
            const Bytes hostBytes = pattern(3 * width, static_cast<uint32_t>(width));
            Bytes dedicated(4 * width);
            Bytes general(4 * width);
            AxeleraPadding::padWalk(*kernels, hostBytes.data(), shape4(host), dedicated.data(),
                                    padding.data(), true);
            AxeleraPadding::padWalk(*kernels, hostBytes.data(), shape4(host), general.data(),
                                    padding.data(), false);
            // Comparing the two loops with each other would miss an error they share, so the
            // dedicated result is also held against the reference. Together the two checks cover
            // the general loop as well.
            EXPECT_EQ(dedicated, general) << kernels->name << " width " << width;
            EXPECT_EQ(dedicated, referencePad(hostBytes, host, padding))
                << kernels->name << " width " << width;
        }
    }
}

TEST(PaddingKernels, FlipCopyWritesExactlyTheRequestedBytes) {
    for (const AxeleraPadding::PaddingKernels* kernels : kernelVariants()) {
        for (size_t count = 0; count <= 300; ++count) {
            const Bytes source = pattern(count, static_cast<uint32_t>(count) + 7);
            // One byte more than requested serves as a sentinel: a vector store that runs past the
            // end changes it. The first bytes are prefilled with the same value, so skipped bytes
            // show up in the comparison below.
            Bytes target(count + 1, 0xEE);
            kernels->flipCopy(target.data(), source.data(), count);
            for (size_t i = 0; i < count; ++i) {
                // A fatal assertion, so that a kernel that goes wrong early reports its first bad
                // byte once and not up to 300 times for each count.
                ASSERT_EQ(target[i], static_cast<uint8_t>(source[i] ^ 0x80))
                    << kernels->name << " count " << count << " byte " << i;
            }
            EXPECT_EQ(target[count], 0xEE) << kernels->name << " count " << count;
        }
    }
}

// Small deterministic generator, so that a failing case can be replayed from its number.
class CaseRandom {
  public:
    // The shift-and-xor steps map a state of zero to zero forever; adding 1 lets seed 0, the first
    // case number, start from state 1. Multiplying spreads neighbouring case numbers over distant
    // start states.
    explicit CaseRandom(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ULL + 1) {}
    // Uniform in [0, bound].
    size_t upTo(size_t bound) {
        // Each call advances the state once, so a case depends on the order and number of calls;
        // inserting a draw in randomLayout changes the layouts that follow it. A bound of 3 yields
        // 0 to 3. The bound must be below the largest 64-bit value, as bound + 1 would otherwise
        // be a modulus of zero.
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<size_t>(state % (bound + 1));
    }

  private:
    uint64_t state;
};

// A random layout: mostly the shapes models have (RGB into 4 channels, detector heads with a few
// trailing channels, borders of a pixel or two), and every other combination of small sizes.
PaddingCase randomLayout(CaseRandom& random) {
    // Padding starts as eight zeros, so the branches below set only the entries they need. Batch
    // is 1 or 2, while rows and columns may be 0, which brings empty hosts into the random cases
    // as well.
    PaddingCase layout{"random", Shape(4), Shape(8, 0)};
    layout.host[0] = 1 + random.upTo(1);
    layout.host[1] = random.upTo(5);
    layout.host[2] = random.upTo(70);
    // The draw has four outcomes, 0 to 3, for three branches: RGB and the detector-like layouts
    // get about a quarter each, and the default branch takes both 2 and 3, hence about half of the
    // cases.
    switch (random.upTo(3)) {
        case 0:
            layout.host[3] = 3;
            layout.padding[7] = 1;
            break;
        case 1:
            layout.host[3] = 30 + random.upTo(100);
            layout.padding[7] = random.upTo(4);
            break;
        default:
            layout.host[3] = random.upTo(12);
            layout.padding[6] = random.upTo(3);
            layout.padding[7] = random.upTo(3);
            break;
    }
    // Covers batch, row and column padding only; the channel entries 6 and 7 were set above and
    // stay as they are. An entry is considered in one of five draws and then takes 0, 1 or 2, so
    // about two in fifteen end up nonzero and most layouts keep few borders. The second draw
    // happens only after the first succeeds.
    for (size_t entry = 0; entry < 6; ++entry) {
        layout.padding[entry] = random.upTo(4) == 0 ? random.upTo(2) : 0;
    }
    return layout;
}

// Every kernel variant, with and without the dedicated RGB loop, against the index formulas on
// many random layouts. Exact-size heap buffers: a stray read or write is caught by ASan.
TEST(PaddingKernels, EveryVariantEqualsTheFormulasOnRandomLayouts) {
    constexpr uint64_t kCases = 3000;
    const std::vector<const AxeleraPadding::PaddingKernels*> variants = kernelVariants();
    for (uint64_t caseNumber = 0; caseNumber < kCases; ++caseNumber) {
        // A fresh generator per case, seeded by the case number alone, lets case 1234 be rebuilt
        // without running the cases before it.
        CaseRandom random(caseNumber);
        const PaddingCase layout = randomLayout(random);
        const Shape device = paddedShape(layout.host, layout.padding);
        const Bytes hostBytes =
            pattern(QVTest::elementCount(layout.host), static_cast<uint32_t>(caseNumber));
        const Bytes deviceBytes =
            pattern(QVTest::elementCount(device), static_cast<uint32_t>(caseNumber) + 1);
        const Bytes expectedPad = referencePad(hostBytes, layout.host, layout.padding);
        const Bytes expectedDepad = referenceDepad(deviceBytes, layout.host, layout.padding);
        // GoogleTest evaluates the streamed message only when an assertion fails, so building this
        // text costs nothing in the passing cases. It prints the complete layout, which is enough
        // to turn a failing case into a row of the table.
        auto describe = [&](const AxeleraPadding::PaddingKernels& kernels) {
            std::string text = std::string(kernels.name) + ", case " + std::to_string(caseNumber) +
                               ": host " + ::testing::PrintToString(layout.host) + ", padding " +
                               ::testing::PrintToString(layout.padding);
            return text;
        };
        for (const AxeleraPadding::PaddingKernels* kernels : variants) {
            for (bool dedicatedRgb : {true, false}) {
                Bytes padded(expectedPad.size(), 0xC3);
                AxeleraPadding::padWalk(*kernels, hostBytes.data(), shape4(layout.host),
                                        padded.data(), layout.padding.data(), dedicatedRgb);
                ASSERT_EQ(padded, expectedPad)
                    << describe(*kernels) << (dedicatedRgb ? ", dedicated RGB loop" : "");
            }
            Bytes depadded(expectedDepad.size(), 0x3C);
            AxeleraPadding::depadWalk(*kernels, deviceBytes.data(), shape4(layout.host),
                                      depadded.data(), layout.padding.data());
            ASSERT_EQ(depadded, expectedDepad) << describe(*kernels);
        }
    }
}

// --- single runs -------------------------------------------------------------------------------

// Readable and writable bytes between two pages that may not be touched, so that a kernel reading
// a byte before a run placed at the start, or after a run placed at the end, faults.
class FencedBytes {
  public:
    // The writable area is the capacity rounded up to whole pages plus one more page, so a run and
    // its offset fit and a capacity of 0 still leaves memory to protect. With pages of 4096 bytes,
    // a capacity of 13864 becomes 16384 + 4096 = 20480 usable bytes, and the mapping is two fence
    // pages larger.
    explicit FencedBytes(size_t capacity)
        : page(static_cast<size_t>(sysconf(_SC_PAGESIZE))),
          usable((capacity + page - 1) / page * page + page) {
        // The whole range is reserved without access rights first, and only the middle is opened
        // afterwards. This guarantees that both fences belong to this mapping and do not depend on
        // what happens to lie next to it in the address space.
        void* mapping =
            mmap(nullptr, usable + 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED) {
            throw std::bad_alloc();
        }
        base = static_cast<uint8_t*>(mapping);
        if (mprotect(base + page, usable, PROT_READ | PROT_WRITE) != 0) {
            // A constructor that throws does not run its destructor, so the mapping has to be
            // released here before the exception leaves.
            munmap(base, usable + 2 * page);
            throw std::bad_alloc();
        }
    }
    ~FencedBytes() { munmap(base, usable + 2 * page); }
    // The object owns its mapping; a copy would unmap the same range a second time, possibly after
    // it has been reused.
    FencedBytes(const FencedBytes&) = delete;
    FencedBytes& operator=(const FencedBytes&) = delete;

    // A copy of `bytes` that begins `offset` bytes after the leading fence, or (with `atEnd`)
    // ends `offset` bytes before the trailing one; offset + size stays within the capacity.
    const uint8_t* place(const Bytes& bytes, size_t offset, bool atEnd) {
        // With offset 0 at the end, the first byte after the run is the first byte of the trailing
        // fence, so an overread by one byte faults at once. Successive calls share the same
        // memory, so a returned pointer shows its bytes only until the next call overwrites them.
        uint8_t* start =
            atEnd ? base + page + usable - offset - bytes.size() : base + page + offset;
        // An empty vector may return a null data pointer, and memcpy requires valid pointers even
        // for a size of zero. The start address is still returned, so kernels receive a non-null
        // source for empty runs.
        if (!bytes.empty()) {
            std::memcpy(start, bytes.data(), bytes.size());
        }
        return start;
    }

  private:
    // Declared before the usable size on purpose: members are initialised in declaration order,
    // and the usable size is computed from the page size.
    size_t page;
    size_t usable;
    uint8_t* base = nullptr;
};

// A run's target `offset` bytes after a 64-byte boundary, between guard bytes.
class GuardedTarget {
  public:
    static constexpr size_t kGuard = 64;
    // Fills the run as well as the guards, so a byte the kernel fails to write keeps this value
    // and shows up in the comparison of the run.
    static constexpr uint8_t kGuardByte = 0xE7;

    // Three guard lengths are reserved because one lies in front, up to 63 bytes go into the
    // alignment, and the rest must still guard the end. At least 64 bytes remain before the run
    // and at least 65 after it, whatever address the vector gets.
    GuardedTarget(size_t size, size_t offset) : storage(size + offset + 3 * kGuard, kGuardByte) {
        const auto address = reinterpret_cast<uintptr_t>(storage.data()) + kGuard;
        // Rounds up to the next multiple of 64 and then adds the wanted offset. If the address is
        // 16 past a boundary, (64 - 16) % 64 = 48 bytes are skipped; if it is already aligned, the
        // outer modulo turns 64 into 0. The pointer refers into the storage, which must not be
        // resized afterwards.
        run = storage.data() + kGuard + (64 - address % 64) % 64 + offset;
        runSize = size;
    }
    uint8_t* data() { return run; }
    Bytes runBytes() const { return Bytes(run, run + runSize); }
    // Index of the first guard byte that changed, or -1.
    long changedGuard() const {
        // Scans the complete storage and skips the run, so stray writes in front of it are found
        // as well as those behind it. The index counts from the beginning of the storage, not from
        // the run.
        for (size_t i = 0; i < storage.size(); ++i) {
            const bool inRun = storage.data() + i >= run && storage.data() + i < run + runSize;
            if (!inRun && storage[i] != kGuardByte) {
                return static_cast<long>(i);
            }
        }
        return -1;
    }

  private:
    Bytes storage;
    uint8_t* run = nullptr;
    size_t runSize = 0;
};

// Where a case puts its source and target: source against either fence, at odd distances from a
// 64-byte boundary, and target at odd and aligned offsets; chosen round-robin per case number.
struct Placement {
    // Counted from whichever fence the flag below selects: the gap before the source's first byte
    // or the gap after its last one.
    size_t sourceOffset;
    bool sourceAtEnd;
    size_t targetOffset;
};

// Reads the case number as digits of mixed base: the source offset changes with each case, the
// fence every 6 cases and the target offset every 12, so all 132 combinations occur before the
// sequence repeats. Case 100 gives source offset 48 from the leading fence and target offset 2.
// Source offsets reach 63, which callers must include in the capacity of their fenced memory.
Placement placementFor(size_t caseNumber) {
    static const size_t kSourceOffsets[] = {0, 1, 3, 17, 48, 63};
    static const size_t kTargetOffsets[] = {0, 4, 1, 16, 33, 60, 7, 48, 2, 63, 12};
    return {kSourceOffsets[caseNumber % 6], caseNumber / 6 % 2 == 1,
            kTargetOffsets[caseNumber / 12 % 11]};
}

std::string describePlacement(const Placement& placement) {
    return std::string(placement.sourceAtEnd ? ", source ends " : ", source starts ") +
           std::to_string(placement.sourceOffset) + " bytes from the fence, target offset " +
           std::to_string(placement.targetOffset);
}

// One run through a kernel: source against a fence, target between guards; the target must come
// out as `expected` with its guards intact.
template <typename Kernel>
void checkRun(FencedBytes& fenced, const Bytes& source, const Bytes& expected,
              const Placement& placement, const char* variant, const std::string& what,
              Kernel&& kernel) {
    // The assertions below are fatal, but GoogleTest then returns from this function only, so the
    // caller's loops go on with the next run. Such assertions also require a void return type,
    // which has to be kept.
    const uint8_t* from = fenced.place(source, placement.sourceOffset, placement.sourceAtEnd);
    GuardedTarget target(expected.size(), placement.targetOffset);
    kernel(target.data(), from);
    ASSERT_EQ(target.runBytes(), expected) << variant << what << describePlacement(placement);
    // Checked after the content: a kernel can produce a correct run and still have written beyond
    // it, which comparing the run alone would not show.
    ASSERT_EQ(target.changedGuard(), -1) << variant << what << describePlacement(placement);
}

// Pixel counts around the vector widths and unroll steps of the loops (16 and 64 RGB pixels,
// 16-byte groups, 32- and 64-byte vectors).
const size_t kRunPixels[] = {0, 1, 2, 3, 5, 7, 8, 15, 16, 17, 31, 33, 63, 64, 65, 100};

TEST(PaddingKernels, PixelRunsStayInsideTheirBuffersAtEveryAlignment) {
    // Room for the longest run, 100 pixels of 4 + 130 + 4 = 138 device bytes, plus 64 for the
    // source offset of at most 63.
    FencedBytes fenced(100 * 138 + 64);
    size_t caseNumber = 0;
    for (size_t channels = 1; channels <= 130; ++channels) {
        for (size_t before = 0; before <= 4; ++before) {
            for (size_t after = 0; after <= 4; ++after) {
                if (before == 0 && after == 0) {
                    continue;  // a plain flip-copy, checked below
                }
                // Testing all 16 pixel counts with each channel layout would multiply the work, so
                // each layout gets two. The case number grows by two per layout and is even here:
                // the first choice walks the even positions of the list and the second the odd
                // ones. The first layout uses 0 and 15 pixels, the next one 2 and 17.
                const size_t pixelChoices[] = {kRunPixels[caseNumber % 16],
                                               kRunPixels[(caseNumber + 7) % 16]};
                for (size_t pixels : pixelChoices) {
                    const Shape host{1, 1, pixels, channels};
                    const Shape padding{0, 0, 0, 0, 0, 0, before, after};
                    const auto seed = static_cast<uint32_t>(caseNumber);
                    const Bytes hostBytes = pattern(pixels * channels, seed);
                    const Bytes deviceBytes =
                        pattern(pixels * (before + channels + after), seed + 1);
                    const Bytes padded = referencePad(hostBytes, host, padding);
                    const Bytes depadded = referenceDepad(deviceBytes, host, padding);
                    // Advances once per pixel count, after the seed was taken from the same
                    // number. All variants, and both directions, share one placement, so a failure
                    // in just one of them cannot be blamed on a different alignment.
                    const Placement placement = placementFor(caseNumber++);
                    const std::string what = ": " + std::to_string(pixels) + " pixels of " +
                                             std::to_string(channels) + " channels, " +
                                             std::to_string(before) + " before, " +
                                             std::to_string(after) + " after";
                    for (const AxeleraPadding::PaddingKernels* kernels : kernelVariants()) {
                        checkRun(fenced, hostBytes, padded, placement, kernels->name, " pad" + what,
                                 [&](uint8_t* dst, const uint8_t* src) {
                                     kernels->padPixels(dst, src, pixels, channels, before, after);
                                 });
                        checkRun(fenced, deviceBytes, depadded, placement, kernels->name,
                                 " depad" + what, [&](uint8_t* dst, const uint8_t* src) {
                                     kernels->depadPixels(dst, src, pixels, channels, before,
                                                          after);
                                 });
                    }
                }
            }
        }
    }
}

TEST(PaddingKernels, RgbAndFlipRunsStayInsideTheirBuffersAtEveryAlignment) {
    // The longest source is 300 RGB pixels, 900 bytes; the further 64 bytes make room for the
    // source offset.
    FencedBytes fenced(3 * 300 + 64);
    const Shape rgbPadding{0, 0, 0, 0, 0, 0, 0, 1};
    for (size_t count = 0; count <= 300; ++count) {
        const Bytes rgb = pattern(3 * count, static_cast<uint32_t>(count));
        const Bytes rgbExpected = referencePad(rgb, {1, 1, count, 3}, rgbPadding);
        const Bytes plain = pattern(count, static_cast<uint32_t>(count) + 1);
        // With all eight padding entries zero and the bytes laid out as channels of one pixel, the
        // reference reduces to flipping the top bit of each byte, which is what flipCopy has to
        // do.
        const Bytes plainExpected = referencePad(plain, {1, 1, 1, count}, Shape(8, 0));
        const std::string rgbWhat = " RGB: " + std::to_string(count) + " pixels";
        const std::string plainWhat = " flip-copy: " + std::to_string(count) + " bytes";
        for (size_t turn = 0; turn < 3; ++turn) {
            // The numbers 3 * count + turn run on without gaps from one count to the next, so each
            // count meets three placements and the full set of 132 is gone through every 44
            // counts.
            const Placement placement = placementFor(3 * count + turn);
            for (const AxeleraPadding::PaddingKernels* kernels : kernelVariants()) {
                checkRun(fenced, rgb, rgbExpected, placement, kernels->name, rgbWhat,
                         [&](uint8_t* dst, const uint8_t* src) {
                             kernels->rgbToFourChannels(dst, src, count);
                         });
                checkRun(
                    fenced, plain, plainExpected, placement, kernels->name, plainWhat,
                    [&](uint8_t* dst, const uint8_t* src) { kernels->flipCopy(dst, src, count); });
            }
        }
    }
}

// --- preprocess --------------------------------------------------------------------------------

TEST(PreprocessInputs, ReplacesEachInputByItsPaddedDeviceTensor) {
    // One input borrows memory of the test and the other owns its buffer, so the replacement is
    // checked for both kinds. The layouts differ too: the image grows by a channel to 1x6x5x4, the
    // mask by a border to 1x6x6x16.
    const Shape imageShape{1, 6, 5, 3};
    const Shape maskShape{1, 4, 4, 16};
    std::vector<TensorDescriptor> descriptors{
        descriptorFor(imageShape, {0, 0, 0, 0, 0, 0, 0, 1}),
        descriptorFor(maskShape, {0, 0, 1, 1, 1, 1, 0, 0}),
    };
    Bytes imageBytes = pattern(QVTest::elementCount(imageShape), 4);
    QV::BasicTensorVector inputs;
    inputs.push_back(externalTensor(imageBytes, imageShape));
    inputs.emplace_back();
    // The id 7 and the name differ from what is expected afterwards, so the test shows that the
    // device tensor takes its id from the position, here 1, and does not inherit it.
    inputs.back().alloc<uint8_t>(7, "mask", maskShape, {});
    // Kept separately because the tensor's own buffer is replaced by preprocessInputs; the
    // expected device bytes are computed from this copy afterwards.
    const Bytes maskBytes = pattern(QVTest::elementCount(maskShape), 5);
    std::memcpy(inputs.back().data, maskBytes.data(), maskBytes.size());

    preprocessInputs(inputs, descriptors, 2);

    const Bytes* hostBytes[] = {&imageBytes, &maskBytes};
    const Shape* hostShapes[] = {&imageShape, &maskShape};
    for (size_t i = 0; i < 2; ++i) {
        const QV::BasicTensor& device = inputs[i];
        EXPECT_EQ(device.id, static_cast<int32_t>(i));
        EXPECT_EQ(device.name, "preprocessed_tensor");
        EXPECT_EQ(device.shape, descriptors[i].shape);
        // Fatal, since the next line dereferences the pointer.
        ASSERT_NE(device.element_type, nullptr);
        EXPECT_EQ(*device.element_type, typeid(int8_t));
        EXPECT_EQ(device.element_size, 1U);
        // The device tensor has a buffer of its own even when the input was borrowed, so the
        // caller's image memory is not what the device reads. The neutral quantisation, scale 1
        // and zero point 0, is expected for both inputs.
        EXPECT_FALSE(device.external);
        EXPECT_EQ(device.quant_params.axis, -1);
        ASSERT_EQ(device.quant_params.scales.size(), 1U);
        EXPECT_EQ(device.quant_params.scales[0].scale, 1.0);
        EXPECT_EQ(device.quant_params.scales[0].zero_point, 0);
        EXPECT_EQ(bytesOf(device),
                  referencePad(*hostBytes[i], *hostShapes[i], descriptors[i].padding));
    }
}

// The count argument, not the length of the vector, decides how many inputs are converted. The
// second input fits the first descriptor's host shape, so it stays untouched because of the count
// and not because it would be refused; the pointer comparison shows that its buffer was not
// swapped.
TEST(PreprocessInputs, LeavesTensorsBeyondTheModelInputsAlone) {
    const Shape shape{1, 2, 2, 3};
    std::vector<TensorDescriptor> descriptors{descriptorFor(shape, {0, 0, 0, 0, 0, 0, 0, 1})};
    Bytes first = pattern(12, 6);
    Bytes extra = pattern(12, 7);
    QV::BasicTensorVector inputs;
    inputs.push_back(externalTensor(first, shape));
    inputs.push_back(externalTensor(extra, shape));
    preprocessInputs(inputs, descriptors, 1);
    EXPECT_EQ(inputs[0].name, "preprocessed_tensor");
    EXPECT_EQ(inputs[1].data, extra.data());
    EXPECT_EQ(inputs[1].shape, shape);
}

using Descriptors = std::vector<TensorDescriptor>;

struct InputFault {
    // One refused call: the expected error id, the exact text and a function that sets up the
    // situation. The setup receives empty vectors and a storage owned by the test, because an
    // external tensor only points to its bytes and they must live until the call is over.
    const char* name;
    QV::QVErrorID id;
    std::string message;
    // Builds the model's descriptors and the task's inputs over `storage`.
    std::function<void(Descriptors&, QV::BasicTensorVector&, Bytes& storage)> build;
    size_t numInputs = 1;
};

const Shape kRgbHost{1, 224, 224, 3};
const Shape kRgbPadding{0, 0, 0, 0, 0, 0, 0, 1};

std::vector<InputFault> inputFaults() {
    return {
        {"ChannelsFirst", QV::QVErrorID::ErrInconsistentData,
         "Axelera runtime error: Axelera model expected input shape: 1x224x224x3. Recieved shape: "
         "1x3x224x224.",
         [](Descriptors& descriptors, QV::BasicTensorVector& inputs, Bytes& storage) {
             descriptors.push_back(descriptorFor(kRgbHost, kRgbPadding));
             // The storage has to be filled before a tensor is made over it: assigning to the
             // vector may move its bytes, and the tensor keeps the old address. Both shapes hold
             // the same number of elements, so only the order of the dimensions is wrong here.
             storage = pattern(QVTest::elementCount(kRgbHost), 8);
             inputs.push_back(externalTensor(storage, {1, 3, 224, 224}));
         }},
        {"EmptyShape", QV::QVErrorID::ErrInconsistentData,
         "Axelera runtime error: Axelera model expected input shape: 1x224x224x3. Recieved shape: "
         ".",
         [](Descriptors& descriptors, QV::BasicTensorVector& inputs, Bytes& storage) {
             descriptors.push_back(descriptorFor(kRgbHost, kRgbPadding));
             // An empty shape prints as nothing, which is why the expected message ends in a space
             // and a full stop.
             inputs.push_back(externalTensor(storage, {}));
         }},
        {"ShapeCheckedBeforeBuffer", QV::QVErrorID::ErrInconsistentData,
         "Axelera runtime error: Axelera model expected input shape: 1x224x224x3. Recieved shape: "
         "1x224x224x4.",
         [](Descriptors& descriptors, QV::BasicTensorVector& inputs, Bytes&) {
             descriptors.push_back(descriptorFor(kRgbHost, kRgbPadding));
             // Two faults at once, four channels where three are expected and no buffer. The
             // expected message names the shape, which fixes the order of the two checks.
             inputs.emplace_back();
             inputs.back().shape = {1, 224, 224, 4};
         }},
        {"TooFewInputs", QV::QVErrorID::ErrBadParameter,
         "Axelera runtime error: Axelera model expects 2 input tensors. Received: 1.",
         [](Descriptors& descriptors, QV::BasicTensorVector& inputs, Bytes& storage) {
             descriptors.push_back(descriptorFor({1, 2, 2, 3}, kRgbPadding));
             descriptors.push_back(descriptorFor({1, 2, 2, 3}, kRgbPadding));
             storage = pattern(12, 9);
             inputs.push_back(externalTensor(storage, {1, 2, 2, 3}));
         },
         2},
        {"NoBuffer", QV::QVErrorID::ErrNullPointer,
         "Axelera runtime error: Input tensor 0 has no data buffer.",
         [](Descriptors& descriptors, QV::BasicTensorVector& inputs, Bytes&) {
             descriptors.push_back(descriptorFor({1, 2, 2, 3}, kRgbPadding));
             inputs.emplace_back();
             // The shape is the expected one, so the shape check passes and the missing buffer is
             // what gets reported.
             inputs.back().shape = {1, 2, 2, 3};
         }},
        {"WideElements", QV::QVErrorID::ErrNotSupported,
         "Axelera runtime error: Input tensor 0 has elements of 4 bytes. Supported: elements of "
         "one byte (uint8_t).",
         [](Descriptors& descriptors, QV::BasicTensorVector& inputs, Bytes&) {
             descriptors.push_back(descriptorFor({1, 2, 2, 3}, kRgbPadding));
             inputs.emplace_back();
             // Shape and element count are right and only the element type is not, so the element
             // size of 4 is the sole reason to refuse.
             inputs.back().alloc<float>(0, "floats", {1, 2, 2, 3}, {});
         }},
        {"BufferTooSmall", QV::QVErrorID::ErrBadParameter,
         "Axelera runtime error: Input tensor 0 holds 10 bytes (element_count x element_size), "
         "its shape 1x2x2x3 needs 12.",
         [](Descriptors& descriptors, QV::BasicTensorVector& inputs, Bytes& storage) {
             descriptors.push_back(descriptorFor({1, 2, 2, 3}, kRgbPadding));
             // Ten bytes under a shape of 1 * 2 * 2 * 3 = 12 elements.
             storage = pattern(10, 10);
             inputs.push_back(externalTensor(storage, {1, 2, 2, 3}));
         }},
        {"ModelNotLoaded", QV::QVErrorID::ErrNotInitialized,
         "Axelera runtime error: Axelera model input 0 is not described completely: device shape "
         "1x2x2x4 with 0 padding entries. The model is not loaded.",
         [](Descriptors& descriptors, QV::BasicTensorVector& inputs, Bytes& storage) {
             // A descriptor with a device shape but no padding entries, from which no host shape
             // can be derived; this has to be refused before the input's shape is compared.
             descriptors.emplace_back();
             descriptors.back().shape = {1, 2, 2, 4};
             storage = pattern(12, 11);
             inputs.push_back(externalTensor(storage, {1, 2, 2, 3}));
         }},
    };
}

TEST(PreprocessInputs, ReportsEveryFaultWithItsMessage) {
    for (const InputFault& fault : inputFaults()) {
        // Adds the row's name to failures raised inside expectReport, which could otherwise not be
        // told apart within the loop.
        SCOPED_TRACE(fault.name);
        std::vector<TensorDescriptor> descriptors;
        QV::BasicTensorVector inputs;
        Bytes storage;
        fault.build(descriptors, inputs, storage);
        expectReport([&] { preprocessInputs(inputs, descriptors, fault.numInputs); }, fault.id,
                     fault.message);
    }
}

TEST(PreprocessInputs, KeepsEarlierDeviceTensorsAndLeavesTheFailingInputUnchanged) {
    const Shape first{1, 2, 2, 3};
    const Shape second{1, 3, 3, 8};
    std::vector<TensorDescriptor> descriptors{
        descriptorFor(first, {0, 0, 0, 0, 0, 0, 0, 1}),
        descriptorFor(second, {0, 0, 1, 1, 1, 1, 0, 0}),
    };
    Bytes firstBytes = pattern(QVTest::elementCount(first), 12);
    Bytes secondBytes = pattern(QVTest::elementCount(second), 13);
    QV::BasicTensorVector inputs;
    inputs.push_back(externalTensor(firstBytes, first));
    // 1x3x8x3 and the expected 1x3x3x8 both need 72 bytes, so the size check could not detect the
    // swap. The first input has been converted by the time this one is refused, and the test fixes
    // that it is not rolled back: a caller that catches the error holds a mixed vector.
    inputs.push_back(externalTensor(secondBytes, {1, 3, 8, 3}));
    expectReport([&] { preprocessInputs(inputs, descriptors, 2); },
                 QV::QVErrorID::ErrInconsistentData,
                 "Axelera runtime error: Axelera model expected input shape: 1x3x3x8. Recieved "
                 "shape: 1x3x8x3.");
    EXPECT_EQ(inputs[0].name, "preprocessed_tensor");
    EXPECT_EQ(inputs[0].shape, (Shape{1, 2, 2, 4}));
    EXPECT_EQ(inputs[1].data, secondBytes.data());
    EXPECT_EQ(inputs[1].shape, (Shape{1, 3, 8, 3}));
}

// --- postprocess -------------------------------------------------------------------------------

QV::BasicTensor deviceOutput(int32_t id, const Shape& shape, uint32_t seed, Bytes* content) {
    // Returns a tensor that owns its signed device bytes and hands a copy of them to the caller
    // through content, which must not be null. The copy is needed because postprocessing replaces
    // the tensor, while the expected host bytes are computed from the device bytes afterwards.
    QV::BasicTensor tensor;
    tensor.alloc<int8_t>(id, "axelera_inference_output", shape, {});
    *content = pattern(tensor.byteSize(), seed);
    std::memcpy(tensor.data, content->data(), content->size());
    return tensor;
}

TEST(PostprocessOutputs, ReplacesEachOutputByItsHostTensorWithTheManifestQuantisation) {
    const Shape boxesHost{1, 20, 20, 85};
    const Shape maskHost{1, 20, 20, 16};
    std::vector<TensorDescriptor> descriptors{
        descriptorFor(boxesHost, {0, 0, 0, 0, 0, 0, 0, 3}),
        descriptorFor(maskHost, {0, 0, 1, 1, 1, 1, 0, 0}),
    };
    // The float 0.05 widened to double is about 0.0500000007 and differs from the double 0.05. The
    // check below compares exactly, so it fails if the scale is rounded or converted on its way to
    // the host tensor. The two outputs get different values so that a mix-up of descriptors shows.
    descriptors[0].quant.scales[0] = {static_cast<double>(0.05F), 116};
    descriptors[1].quant.scales[0] = {0.5, 3};
    Bytes boxesDevice;
    Bytes maskDevice;
    QV::BasicTensorVector outputs;
    outputs.push_back(deviceOutput(0, descriptors[0].shape, 14, &boxesDevice));
    outputs.push_back(deviceOutput(1, descriptors[1].shape, 15, &maskDevice));

    postprocessOutputs(outputs, descriptors, 2);

    const Bytes* deviceBytes[] = {&boxesDevice, &maskDevice};
    const Shape* hostShapes[] = {&boxesHost, &maskHost};
    for (size_t i = 0; i < 2; ++i) {
        const QV::BasicTensor& host = outputs[i];
        EXPECT_EQ(host.id, static_cast<int32_t>(i));
        EXPECT_EQ(host.name, "postprocessed_tensor");
        EXPECT_EQ(host.shape, *hostShapes[i]);
        ASSERT_NE(host.element_type, nullptr);
        EXPECT_EQ(*host.element_type, typeid(uint8_t));
        EXPECT_EQ(host.quant_params.axis, -1);
        ASSERT_EQ(host.quant_params.scales.size(), 1U);
        EXPECT_EQ(host.quant_params.scales[0].scale, descriptors[i].quant.scales[0].scale);
        EXPECT_EQ(host.quant_params.scales[0].zero_point,
                  descriptors[i].quant.scales[0].zero_point);
        // The expected bytes follow the output's own layout: the first loses three trailing
        // channels, 88 to 85, the second a border of one pixel, 22x22 to 20x20.
        EXPECT_EQ(bytesOf(host),
                  referenceDepad(*deviceBytes[i], *hostShapes[i], descriptors[i].padding));
    }
}

TEST(PostprocessOutputs, ReportsEveryFaultWithItsMessage) {
    struct OutputFault {
        const char* name;
        Shape deviceShape;
        Shape padding;
        // Size of the buffer actually supplied, independent of the shape, so that a row can claim
        // more than it holds: 1x2x2x8 needs 32 bytes and the last row supplies 3.
        size_t deviceBytes;
        // Used both as the number of descriptors and as the count passed to the call, while the
        // test always supplies a single output; a value of 2 therefore produces the missing-output
        // fault.
        size_t numOutputs;
        QV::QVErrorID id;
        std::string message;
    };
    const OutputFault faults[] = {
        {"NotFourDimensional",
         {1, 1000},
         {0, 0, 0, 0, 0, 0, 0, 0},
         1000,
         1,
         QV::QVErrorID::ErrBadParameter,
         "Axelera runtime error: Output tensor 0 is not a 4d shape in format of AxBxCxD. Actual "
         "shape: 1x1000"},
        {"EmptyShape",
         {},
         {0, 0, 0, 0, 0, 0, 0, 0},
         1,
         1,
         QV::QVErrorID::ErrBadParameter,
         "Axelera runtime error: Output tensor 0 is not a 4d shape in format of AxBxCxD. Actual "
         "shape: "},
        {"TooFewOutputs",
         {1, 2, 2, 8},
         {0, 0, 0, 0, 0, 0, 0, 0},
         32,
         2,
         QV::QVErrorID::ErrBadParameter,
         "Axelera runtime error: Axelera model has 2 outputs. Received output tensors: 1."},
        {"PaddingBeyondShape",
         {1, 2, 2, 8},
         {0, 0, 0, 0, 0, 0, 0, 9},
         32,
         1,
         QV::QVErrorID::ErrInconsistentData,
         "Axelera runtime error: Output padding [0, 0, 0, 0, 0, 0, 0, 9] exceeds the shape "
         "1x2x2x8 of output tensor 0."},
        {"DeviceBufferTooSmall",
         {1, 2, 2, 8},
         {0, 0, 0, 0, 0, 0, 0, 3},
         3,
         1,
         QV::QVErrorID::ErrBadParameter,
         "Axelera runtime error: Device tensor buffer holds 3 bytes, its shape 1x2x2x8 needs 32."},
    };
    for (const OutputFault& fault : faults) {
        SCOPED_TRACE(fault.name);
        TensorDescriptor descriptor;
        descriptor.shape = fault.deviceShape;
        descriptor.padding = fault.padding;
        std::vector<TensorDescriptor> descriptors(fault.numOutputs, descriptor);
        Bytes deviceBytes(fault.deviceBytes, 0);
        QV::BasicTensorVector outputs;
        outputs.push_back(externalTensor(deviceBytes, fault.deviceShape));
        expectReport([&] { postprocessOutputs(outputs, descriptors, fault.numOutputs); }, fault.id,
                     fault.message);
    }
}

// The checks of an output come in one order, whichever of them fail together: the shape's rank,
// then the output's description (missing, or padding not of 8 entries), then the padding against
// the shape, then the host tensor's size.
TEST(PostprocessOutputs, ChecksTheRankThenTheDescriptionThenThePaddingThenTheSize) {
    // 2^33, so two such dimensions multiply to 2^66, more than a 64-bit size_t can count; the
    // product would wrap to 0 and look like an empty tensor if the overflow went unnoticed.
    constexpr size_t kHuge = size_t{1} << 33;
    struct OrderCase {
        const char* name;
        Shape deviceShape;
        // How many descriptors the call receives. With 0 the output has no description at all, and
        // the expected message prints an empty shape and 0 padding entries.
        size_t descriptors;
        Shape padding;
        QV::QVErrorID id;
        std::string message;  // empty: the host tensor's byte count does not fit
    };
    const OrderCase cases[] = {
        {"RankBeforeMissingDescription",
         {1, 32},
         0,
         {},
         QV::QVErrorID::ErrBadParameter,
         "Axelera runtime error: Output tensor 0 is not a 4d shape in format of AxBxCxD. Actual "
         "shape: 1x32"},
        {"RankBeforePaddingLength",
         {1, 32},
         1,
         {0, 0, 0},
         QV::QVErrorID::ErrBadParameter,
         "Axelera runtime error: Output tensor 0 is not a 4d shape in format of AxBxCxD. Actual "
         "shape: 1x32"},
        {"MissingDescription",
         {1, 2, 2, 8},
         0,
         {},
         QV::QVErrorID::ErrNotInitialized,
         "Axelera runtime error: Axelera model output 0 is not described completely: device shape "
         " with 0 padding entries. The model is not loaded."},
        {"PaddingLengthBeforeItsFit",
         {1, 2, 2, 8},
         1,
         {0, 0, 0, 0, 0, 0, 0, 0, 99},
         QV::QVErrorID::ErrNotInitialized,
         "Axelera runtime error: Axelera model output 0 is not described completely: device shape "
         "1x2x2x8 with 9 padding entries. The model is not loaded."},
        {"PaddingBeforeTheSize",
         {kHuge, kHuge, 1, 9},
         1,
         {0, 0, 0, 0, 0, 0, 0, 10},
         QV::QVErrorID::ErrInconsistentData,
         "Axelera runtime error: Output padding [0, 0, 0, 0, 0, 0, 0, 10] exceeds the shape "
         "8589934592x8589934592x1x9 of output tensor 0."},
        {"HostTooLarge",
         {kHuge, kHuge, 1, 1},
         1,
         {0, 0, 0, 0, 0, 0, 0, 0},
         QV::QVErrorID::ErrBadParameter,
         ""},
    };
    for (const OrderCase& order : cases) {
        SCOPED_TRACE(order.name);
        TensorDescriptor descriptor;
        descriptor.shape = order.deviceShape;
        descriptor.padding = order.padding;
        const std::vector<TensorDescriptor> descriptors(order.descriptors, descriptor);
        // 32 bytes suit the shape 1x2x2x8 but are far too few for the huge ones. The errors
        // expected there concern the padding and the host size, so both must be raised before the
        // size of the device buffer is complained about.
        Bytes deviceBytes(32, 0);
        QV::BasicTensorVector outputs;
        outputs.push_back(externalTensor(deviceBytes, order.deviceShape));
        // Here the failure is the exception C++ uses for an impossible array size and not one of
        // the back end's own reports, so neither the id nor a text is compared.
        if (order.message.empty()) {
            EXPECT_THROW(postprocessOutputs(outputs, descriptors, 1), std::bad_array_new_length);
        } else {
            expectReport([&] { postprocessOutputs(outputs, descriptors, 1); }, order.id,
                         order.message);
        }
        EXPECT_EQ(outputs[0].data, deviceBytes.data()) << "a refused output is left as it was";
    }
}

TEST(PostprocessOutputs, KeepsEarlierHostTensorsAndLeavesLaterOutputsAsTheyWere) {
    std::vector<TensorDescriptor> descriptors{
        descriptorFor({1, 2, 2, 5}, {0, 0, 0, 0, 0, 0, 0, 3}),
        descriptorFor({1, 2, 2, 5}, {0, 0, 0, 0, 0, 0, 0, 3}),
        descriptorFor({1, 2, 2, 5}, {0, 0, 0, 0, 0, 0, 0, 3}),
    };
    Bytes first;
    Bytes second;
    Bytes third;
    QV::BasicTensorVector outputs;
    outputs.push_back(deviceOutput(0, {1, 2, 2, 8}, 16, &first));
    // The second output holds 32 elements like its neighbours but has rank 2, so it is refused by
    // shape alone. The third is valid and must nevertheless remain a device tensor, because
    // processing stops at the first failure and the outputs are handled in order.
    outputs.push_back(deviceOutput(1, {1, 32}, 17, &second));
    outputs.push_back(deviceOutput(2, {1, 2, 2, 8}, 18, &third));
    expectReport([&] { postprocessOutputs(outputs, descriptors, 3); },
                 QV::QVErrorID::ErrBadParameter,
                 "Axelera runtime error: Output tensor 1 is not a 4d shape in format of AxBxCxD. "
                 "Actual shape: 1x32");
    EXPECT_EQ(outputs[0].name, "postprocessed_tensor");
    EXPECT_EQ(outputs[1].name, "axelera_inference_output");
    EXPECT_EQ(outputs[2].name, "axelera_inference_output");
    EXPECT_EQ(bytesOf(outputs[2]), third);
}

// --- direct use of the copies ------------------------------------------------------------------

TEST(PadTensor, RejectsShapesThatThePaddingDoesNotConnect) {
    // Both buffers hold exactly what their shapes need, 12 and 20 bytes, so the only fault is the
    // relation between them: three channels and one of padding make four, not five.
    Bytes hostBytes(12);
    Bytes deviceBytes(20);
    const TensorDescriptor descriptor = descriptorFor({1, 2, 2, 3}, {0, 0, 0, 0, 0, 0, 0, 1});
    QV::BasicTensor host = externalTensor(hostBytes, {1, 2, 2, 3});
    QV::BasicTensor device = externalTensor(deviceBytes, {1, 2, 2, 5});
    expectReport([&] { pad_tensor(host, device, descriptor); }, QV::QVErrorID::ErrInconsistentData,
                 "Axelera runtime error: Padding [0, 0, 0, 0, 0, 0, 0, 1] does not lead from host "
                 "shape 1x2x2x3 to device shape 1x2x2x5.");
}

TEST(PadTensor, RejectsAHostBufferSmallerThanItsShape) {
    // One byte short of the 12 that the shape needs, while the shapes and the device buffer are
    // right. The copy must refuse before reading, as the last pixel would reach past the end of
    // the buffer.
    Bytes hostBytes(11);
    Bytes deviceBytes(16);
    const TensorDescriptor descriptor = descriptorFor({1, 2, 2, 3}, {0, 0, 0, 0, 0, 0, 0, 1});
    QV::BasicTensor host = externalTensor(hostBytes, {1, 2, 2, 3});
    QV::BasicTensor device = externalTensor(deviceBytes, descriptor.shape);
    expectReport([&] { pad_tensor(host, device, descriptor); }, QV::QVErrorID::ErrBadParameter,
                 "Axelera runtime error: Host tensor buffer holds 11 bytes, its shape 1x2x2x3 "
                 "needs 12.");
}

// --- trace points ------------------------------------------------------------------------------

TEST(PaddingTracePoints, EachCopyIsOneFullLevelScope) {
    const Shape hostShape{1, 2, 2, 3};
    const TensorDescriptor descriptor = descriptorFor(hostShape, {0, 0, 0, 0, 0, 0, 0, 1});
    Bytes hostBytes = pattern(12, 19);
    Bytes deviceBytes(16);
    QV::BasicTensor host = externalTensor(hostBytes, hostShape);
    QV::BasicTensor device = externalTensor(deviceBytes, descriptor.shape);
    using Facility = QVTrace::TracingFacility;
    {
        // Lives in its own block so that it is gone before the second capture is created with
        // another level.
        AxeleraTraceTest::TraceRecordCapture capture(QVTrace::Level::Full);
        pad_tensor(host, device, descriptor);
        depad_tensor(device, host, descriptor);
        const std::vector<AxeleraTraceTest::CapturedRecord> records = capture.records();
        // Fatal, because the loop below indexes four records. Each copy contributes an enter and a
        // leave, and the leave of padding comes before the enter of de-padding, so the two scopes
        // are not nested.
        ASSERT_EQ(records.size(), 4U);
        const char* pad = "Axelera_Runtime::Axelera_DeviceHandler::pad_tensor";
        const char* depad = "Axelera_Runtime::Axelera_DeviceHandler::depad_tensor";
        const std::pair<Facility::TraceType, const char*> expected[] = {{Facility::Enter, pad},
                                                                        {Facility::Leave, pad},
                                                                        {Facility::Enter, depad},
                                                                        {Facility::Leave, depad}};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(records[i].type, expected[i].first) << i;
            EXPECT_EQ(records[i].name, expected[i].second) << i;
            EXPECT_EQ(records[i].level, QVTrace::Level::Full) << i;
        }
    }
    {
        // The same calls one level lower must record nothing, which shows that the scopes belong
        // to level Full and do not appear in traces taken at Detailed.
        AxeleraTraceTest::TraceRecordCapture capture(QVTrace::Level::Detailed);
        pad_tensor(host, device, descriptor);
        depad_tensor(device, host, descriptor);
        EXPECT_TRUE(capture.records().empty());
    }
}

}  // namespace
