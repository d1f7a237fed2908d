// The best static partition of the units between models sharing a stream of frames, and the
// unit ranges the benchmark prints.

#include "qv_core_partition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using QV::Host::bestStaticPartition;
using QV::Host::CorePartition;
using QV::Host::ModelDemand;
using QV::Host::sharedIdealFramesPerSecond;
using QV::Host::unitRangesText;

// Runs tables of model demands through `bestStaticPartition` and checks three results that must
// agree: each model's units, the same units as bit masks, and the frame rate they carry. A second
// group covers the inputs it refuses and tries every two-model split against its answer. The last
// tests cover the ideal without a partition and the text form of unit lists. The functions are
// called on plain values, so the tests share no state and can run in any order.
struct PartitionCase {
    const char* title;
    std::vector<ModelDemand> demands;
    uint32_t units;
    std::vector<std::vector<uint32_t>> expectedUnits;
    // One mask per model, with unit n at bit n: units 6 to 15 give 0xffc0. The 64 bits are why 65
    // units are refused further down.
    std::vector<uint64_t> expectedMasks;
    // Rate of the whole stream, set by the model that runs out first: the least of 1000 * units /
    // (share / sum of shares * device time in ms). In `OneUnitEach` the second model takes 5/6 of
    // the frames at 1 ms on one unit, hence 1200.
    double expectedIdeal;
};

// googletest finds this overload through the argument's namespace and prints the title when a case
// fails, instead of the bytes of the struct.
void PrintTo(const PartitionCase& partitionCase, std::ostream* stream) {
    *stream << partitionCase.title;
}

class BestStaticPartition : public ::testing::TestWithParam<PartitionCase> {};

TEST_P(BestStaticPartition, GivesEachModelTheCoresItsShareNeeds) {
    const PartitionCase& expected = GetParam();
    const CorePartition partition = bestStaticPartition(expected.demands, expected.units);
    EXPECT_EQ(partition.units, expected.expectedUnits);
    EXPECT_EQ(partition.masks, expected.expectedMasks);
    EXPECT_NEAR(partition.idealFramesPerSecond, expected.expectedIdeal, 1e-6);
}

// Both ends are included, so `range(0, 5)` holds six units; a `last` below `first` gives an empty
// list.
std::vector<uint32_t> range(uint32_t first, uint32_t last) {
    std::vector<uint32_t> units;
    for (uint32_t unit = first; unit <= last; ++unit) {
        units.push_back(unit);
    }
    return units;
}

// The classifier (1.25 ms) and the detector (2.5 ms) of the samples on four cards: at 1:1 the
// detector needs twice the classifier's cores (6 and 10 carry 9,600 and 8,000 frames/s of the
// stream; 5 and 11 would carry 8,000 and 8,800, the same least), at 3:1 the classifier needs 1.5
// times the detector's.
INSTANTIATE_TEST_SUITE_P(
    Table, BestStaticPartition,
    ::testing::Values(
        PartitionCase{"SamplesEvenly",
                      {{1, 1.25}, {1, 2.5}},
                      16,
                      {range(0, 5), range(6, 15)},
                      {0x3f, 0xffc0},
                      8000.0},
        PartitionCase{"SamplesThreeToOne",
                      {{3, 1.25}, {1, 2.5}},
                      16,
                      {range(0, 9), range(10, 15)},
                      {0x3ff, 0xfc00},
                      9600.0},
        PartitionCase{"OneModelTakesEveryUnit", {{1, 2.0}}, 8, {range(0, 7)}, {0xff}, 4000.0},
        PartitionCase{"OneUnitEach", {{1, 1.0}, {5, 1.0}}, 2, {{0}, {1}}, {0x1, 0x2}, 1200.0},
        PartitionCase{"AmongEqualsTheEarlierModelGetsTheUnit",
                      {{1, 1.0}, {1, 1.0}, {1, 1.0}},
                      4,
                      {{0, 1}, {2}, {3}},
                      {0x3, 0x4, 0x8},
                      3000.0},
        PartitionCase{"SixtyFourUnitsUseTheTopBit",
                      {{1, 1.0}, {1, 1.0}},
                      64,
                      {range(0, 31), range(32, 63)},
                      {0xffffffffULL, 0xffffffff00000000ULL},
                      64000.0}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.title); });

TEST(BestStaticPartitionLimits, WhatCannotBePartitionedIsRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Refused {
        std::vector<ModelDemand> demands;
        uint32_t units;
        std::string message;
    };
    // Each row breaks one rule, so its message shows which check answered. The NaN row matters
    // because NaN compares false with everything: a check written as `deviceTimeMs <= 0` would let
    // it through.
    const Refused cases[] = {
        {{}, 4, "a partition needs at least one model"},
        {{{1, 1.0}, {1, 1.0}, {1, 1.0}}, 2, "3 models need at least as many units; there are 2"},
        {{{1, 1.0}}, 65, "a device mask names at most 64 units; there are 65"},
        {{{0, 1.0}}, 4, "every model of a partition needs a positive share and device time"},
        {{{1, nan}}, 4, "every model of a partition needs a positive share and device time"},
        {{{1, -1.0}}, 4, "every model of a partition needs a positive share and device time"},
    };
    for (const Refused& refused : cases) {
        try {
            bestStaticPartition(refused.demands, refused.units);
            // Reached only when the call returned instead of throwing. An exception of another
            // type passes the handler below and fails the test as well.
            ADD_FAILURE() << "partitioned: " << refused.message;
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), refused.message);
        }
    }
}

// No partition beats the greedy one: every split of 12 units between two models, for shares and
// device times of several kinds, carries at most as much.
TEST(BestStaticPartitionLimits, NoSplitCarriesMore) {
    const std::vector<std::vector<ModelDemand>> demandSets = {
        {{1, 1.25}, {1, 2.5}}, {{3, 1.25}, {1, 2.5}}, {{1, 7.0}, {9, 0.3}}, {{2, 1.0}, {3, 1.0}}};
    for (const auto& demands : demandSets) {
        const double best = bestStaticPartition(demands, 12).idealFramesPerSecond;
        const double shares = demands[0].share + demands[1].share;
        // From 1 to 11, so that both models keep at least one unit.
        for (uint32_t first = 1; first < 12; ++first) {
            // The slower side limits the stream. For the first set with 4 units to the first
            // model: 4 / (0.5 * 1.25) and 8 / (0.5 * 2.5) are both 6.4, so the split carries 6400
            // frames/s.
            const double carried =
                1000.0 *
                std::min(first / (demands[0].share / shares * demands[0].deviceTimeMs),
                         (12 - first) / (demands[1].share / shares * demands[1].deviceTimeMs));
            EXPECT_LE(carried, best + 1e-9) << first << " units to the first model";
        }
    }
}

// With every unit serving every model, only the mean device time per frame counts: (1.25 + 2.5) /
// 2 = 1.875 ms at 1:1 and (3 * 1.25 + 2.5) / 4 = 1.5625 ms at 3:1. The 8533 and 10240 frames/s lie
// above the 8000 and 9600 of the static partitions, which lose some to whole units.
TEST(SharedIdeal, EveryUnitServesTheWholeStream) {
    EXPECT_NEAR(sharedIdealFramesPerSecond({{1, 1.25}, {1, 2.5}}, 16), 16000.0 / 1.875, 1e-9);
    EXPECT_NEAR(sharedIdealFramesPerSecond({{3, 1.25}, {1, 2.5}}, 16), 16000.0 / 1.5625, 1e-9);
}

TEST(UnitRanges, ConsecutiveUnitsAreOneRange) {
    EXPECT_EQ(unitRangesText({}), "");
    EXPECT_EQ(unitRangesText({3}), "3");
    EXPECT_EQ(unitRangesText({0, 1, 2, 5, 7, 8}), "0-2,5,7-8");
}

}  // namespace
