// The rotation rule of one unit, step by step on a clock of the test's own: when a unit leaves
// rotation, how long it stays out, its probe, and what brings it back.

#include "qv_unit_health.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using QV::UnitHealth;
using Change = UnitHealth::Change;
using std::chrono::seconds;

const UnitHealth::Clock::time_point start{seconds(1000)};

/// One event reported to the unit, at `at` seconds after `start`.
struct Event {
    enum Kind { fail, succeed, take } kind;
    int at = 0;
    /// For `fail`: the other units' successes so far, and whether one of them is in rotation.
    uint64_t peerSuccesses = 0;
    bool othersInRotation = true;
};

struct RuleCase {
    const char* name;
    std::vector<Event> events;
    /// The change each event brought, in order.
    std::vector<Change> changes;
    bool inRotationAtEnd;
};

void PrintTo(const RuleCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

Event fail(int at, uint64_t peers, bool others = true) {
    return {Event::fail, at, peers, others};
}
Event succeed(int at) {
    return {Event::succeed, at, 0, true};
}

constexpr Change none = Change::none;
constexpr Change left = Change::leftRotation;
constexpr Change back = Change::backInRotation;

const RuleCase ruleCases[] = {
    {"three_failures_while_others_succeed_take_it_out",
     {fail(0, 10), fail(0, 11), fail(0, 12)},
     {none, none, left},
     false},
    {"failures_that_no_other_unit_outlives_keep_it_in",
     {fail(0, 10), fail(0, 10), fail(0, 10), fail(0, 10), fail(0, 10)},
     {none, none, none, none, none},
     true},
    {"the_last_unit_in_rotation_never_leaves",
     {fail(0, 10), fail(0, 11, false), fail(0, 12, false), fail(0, 13, false)},
     {none, none, none, none},
     true},
    {"a_success_starts_the_count_again",
     {fail(0, 10), fail(0, 11), succeed(0), fail(0, 12), fail(0, 13)},
     {none, none, none, none, none},
     true},
    {"a_success_brings_it_back",
     {fail(0, 10), fail(0, 11), fail(0, 12), succeed(5)},
     {none, none, left, back},
     true},
    {"failures_out_of_rotation_change_nothing_more",
     {fail(0, 10), fail(0, 11), fail(0, 12), fail(0, 13), fail(0, 14)},
     {none, none, left, none, none},
     false},
};

class RotationRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RotationRule, ChangesAsWritten) {
    const RuleCase& entry = GetParam();
    UnitHealth health;
    std::vector<Change> changes;
    for (const Event& event : entry.events) {
        const auto now = start + seconds(event.at);
        if (event.kind == Event::fail) {
            changes.push_back(health.failed(now, event.peerSuccesses, event.othersInRotation));
        } else if (event.kind == Event::succeed) {
            changes.push_back(health.succeeded());
        } else {
            health.tookFrame(now);
            changes.push_back(none);
        }
    }
    EXPECT_EQ(changes, entry.changes);
    EXPECT_EQ(health.inRotation(), entry.inRotationAtEnd);
    // Trouble: out of rotation, or failures in a row not yet ended by a success.
    EXPECT_EQ(health.troubled(), !entry.inRotationAtEnd || entry.events.back().kind == Event::fail);
}

INSTANTIATE_TEST_SUITE_P(Cases, RotationRule, ::testing::ValuesIn(ruleCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

UnitHealth outOfRotation() {
    UnitHealth health;
    health.failed(start, 1, true);
    health.failed(start, 2, true);
    EXPECT_EQ(health.failed(start, 3, true), left);
    return health;
}

// Out of rotation, a unit takes frames as one in rotation only once its back-off has passed,
// and then only one, its probe; a failed probe doubles the back-off, up to its bound.
TEST(RotationRule, ProbesOnceItsBackOffHasPassedWithBackOffsThatDoubleToABound) {
    UnitHealth health = outOfRotation();
    EXPECT_EQ(health.backOff(), UnitHealth::kFirstBackOff);
    auto now = start;
    std::vector<int> backOffs;
    for (int probe = 0; probe < 8; ++probe) {
        const auto backOff = health.backOff();
        backOffs.push_back(static_cast<int>(std::chrono::duration_cast<seconds>(backOff).count()));
        EXPECT_FALSE(health.takesAsInRotation(now + backOff - std::chrono::milliseconds(1)));
        now += backOff;
        ASSERT_TRUE(health.takesAsInRotation(now));
        health.tookFrame(now);
        EXPECT_FALSE(health.takesAsInRotation(now)) << "one probe at a time";
        EXPECT_EQ(health.failed(now, 100, true), none);
        EXPECT_FALSE(health.inRotation());
    }
    EXPECT_EQ(backOffs, (std::vector<int>{1, 2, 4, 8, 16, 32, 32, 32}));
    // A successful probe brings it back, with the back-off forgotten.
    now += health.backOff();
    health.tookFrame(now);
    EXPECT_EQ(health.succeeded(), back);
    EXPECT_TRUE(health.inRotation());
    EXPECT_FALSE(health.troubled());
    EXPECT_EQ(health.failed(now, 200, true), none);
    EXPECT_EQ(health.failed(now, 201, true), none);
    EXPECT_EQ(health.failed(now, 202, true), left);
    EXPECT_EQ(health.backOff(), UnitHealth::kFirstBackOff) << "a new stay out starts short";
}

// A frame it took before its back-off had passed is no probe: its failure leaves the back-off
// as it was.
TEST(RotationRule, AFrameTakenBeforeTheBackOffPassedIsNoProbe) {
    UnitHealth health = outOfRotation();
    health.tookFrame(start);
    EXPECT_EQ(health.failed(start, 100, true), none);
    EXPECT_EQ(health.backOff(), UnitHealth::kFirstBackOff);
    EXPECT_TRUE(health.takesAsInRotation(start + UnitHealth::kFirstBackOff));
}

}  // namespace
