// Trace line format, nesting, deltas, thread names and statistics, checked on exact lines written
// by the worker routine into an external stream.

#include "trace_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using QVTrace::TracingFacility;
using QVTraceTest::placeRecord;
using QVTraceTest::splitLines;

// The base time of the cases. Its odd 1.5 usec fill the digit after the second dot, so a wrong
// split between seconds and microseconds shows up.
constexpr int64_t T0 = 5'000'001'500;  // 5 s and 1.5 us

// One row of input for placeRecord, in plain values so that the tables can list records in braces.
// Null and empty text are different cases: only the empty one prints a colon.
struct PlacedRecord {
    TracingFacility::TraceType type;
    const char* name;
    uint32_t level;
    int64_t timestamp;
    uint64_t threadId;
    const char* text;
    uint32_t flags;
};

struct FormatCase {
    const char* title;
    std::vector<PlacedRecord> records;
    std::vector<std::string> lines;
};

// Used by the TEST_P below only; the plain TESTs of the same name run as a separate suite without
// a parameter.
class TraceLineFormat : public ::testing::TestWithParam<FormatCase> {};

// No worker is started: the destructor writes the records out on this thread.
std::string formatRecords(const std::vector<PlacedRecord>& records, bool withStats = false) {
    std::ostringstream stream;
    {
        // The block around the facility ends before the stream is read, because its destructor
        // produces the output. With no worker to drain them, the 64 slots also limit how many
        // records a caller may pass.
        auto facility = std::make_unique<TracingFacility>(64, 4096, &stream);
        // Must be set before the facility is destroyed, as the statistics are written at that
        // point too.
        facility->groups.statsEnabled = withStats;
        for (const PlacedRecord& record : records) {
            placeRecord(*facility, record.type, record.name, record.level, record.timestamp,
                        record.threadId, record.text, record.flags);
        }
    }
    return stream.str();
}

TEST_P(TraceLineFormat, WritesExactLines) {
    EXPECT_EQ(splitLines(formatRecords(GetParam().records)), GetParam().lines);
}

constexpr auto Enter = TracingFacility::Enter;
constexpr auto Leave = TracingFacility::Leave;
constexpr auto Message = TracingFacility::Message;

// Each row pairs records with the lines they must give. In ThreeNestedScopes the last Leave comes
// 999990.0 usec after the one of B but 1000000.0 usec after its own Enter, which tells delta and
// duration apart. With two threads, the record at T0 + 7000 is measured from T0, the last record
// of thread 100, and not from the one of thread 200 in between. In the last row 123456789 ns are
// rounded to 123456.8 usec.
const FormatCase formatCases[] = {
    {"OutermostScope",
     {{Enter, "Axelera_Runtime::initialize", 2, T0, 7, nullptr, 0},
      {Leave, "Axelera_Runtime::initialize", 2, T0 + 2500, 7, nullptr, 0}},
     {"[     5.000001.5 :       0.0] AA [2] / Axelera_Runtime::initialize",
      "[     5.000004.0 :       2.5] AA [2] \\ Axelera_Runtime::initialize  <-- 2.5 usec"}},
    {"ThreeNestedScopes",
     {{Enter, "A", 1, T0, 7, nullptr, 0},
      {Enter, "B", 2, T0 + 1000, 7, nullptr, 0},
      {Enter, "C", 3, T0 + 3000, 7, nullptr, 0},
      {Leave, "C", 3, T0 + 3100, 7, nullptr, 0},
      {Leave, "B", 2, T0 + 10000, 7, nullptr, 0},
      {Leave, "A", 1, T0 + 1'000'000'000, 7, nullptr, 0}},
     {"[     5.000001.5 :       0.0] AA [1] / A", "[     5.000002.5 :       1.0] AA [2]  / B",
      "[     5.000004.5 :       2.0] AA [3]   / C",
      "[     5.000004.6 :       0.1] AA [3]   \\ C  <-- 0.1 usec",
      "[     5.000011.5 :       6.9] AA [2]  \\ B  <-- 9.0 usec",
      "[     6.000001.5 :  999990.0] AA [1] \\ A  <-- 1000000.0 usec"}},
    {"UnmatchedLeaveKeepsTheOpenScope",
     {{Enter, "A", 1, T0, 7, nullptr, 0},
      {Leave, "B", 1, T0 + 100, 7, nullptr, 0},
      {Message, "M", 1, T0 + 200, 7, nullptr, 0},
      {Leave, "A", 1, T0 + 300, 7, nullptr, 0},
      {Leave, "A", 1, T0 + 400, 7, nullptr, 0}},
     {"[     5.000001.5 :       0.0] AA [1] / A", "[     5.000001.6 :       0.1] AA [1] ?\\ B",
      "[     5.000001.7 :       0.1] AA [1]  - M",
      "[     5.000001.8 :       0.1] AA [1] \\ A  <-- 0.3 usec",
      "[     5.000001.9 :       0.1] AA [1] ?\\ A"}},
    {"ThreadsGetNamesAndTheirOwnDeltas",
     {{Message, "M", 1, T0, 100, nullptr, 0},
      {Message, "M", 1, T0 + 5000, 200, nullptr, 0},
      {Message, "M", 1, T0 + 7000, 100, nullptr, 0},
      {Message, "M", 1, T0 + 7500, 200, nullptr, 0}},
     {"[     5.000001.5 :       0.0] AA [1] - M", "[     5.000006.5 :       0.0] AB [1] - M",
      "[     5.000008.5 :       7.0] AA [1] - M", "[     5.000009.0 :       2.5] AB [1] - M"}},
    {"MessagesWithTextAndDistortedTiming",
     {{Message, "Err", 0, T0, 7, "Bad thing (x.cpp: 3 [f])", 0},
      {Message, "Empty", 1, T0, 7, "", TracingFacility::FlagWaited},
      {Enter, "S", 2, T0, 7, "with text", TracingFacility::FlagWaited}},
     {"[     5.000001.5 :       0.0] AA [0] - Err: Bad thing (x.cpp: 3 [f])",
      "*     5.000001.5 :       0.0] AA [1] - Empty: ",
      "*     5.000001.5 :       0.0] AA [2] / S: with text"}},
    {"WallClockSeconds",
     {{Message, "M", 3, 1'700'000'005'123'456'789, 7, nullptr, 0}},
     {"[1700000005.123456.8 :       0.0] AA [3] - M"}},
};

// Without this function the cases would be numbered; the titles make a failing case readable but
// have to be unique.
INSTANTIATE_TEST_SUITE_P(Lines, TraceLineFormat, ::testing::ValuesIn(formatCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.title); });

// Two letters give 26 * 26 = 676 names, so the thread with index 676 gets the first one again.
// Each thread has one record, so line numbers equal thread indexes.
TEST(TraceLineFormat, The677thThreadIsNamedAAAgain) {
    std::vector<PlacedRecord> records;
    for (uint64_t thread = 0; thread < 677; ++thread) {
        records.push_back({Message, "M", 1, T0, 1000 + thread, nullptr, 0});
    }
    std::ostringstream stream;
    {
        // The ring has to take all 677 records at once, as they are written only at the end of the
        // block.
        auto facility = std::make_unique<TracingFacility>(1000, 64, &stream);
        for (const PlacedRecord& record : records) {
            placeRecord(*facility, record.type, record.name, record.level, record.timestamp,
                        record.threadId);
        }
    }
    const std::vector<std::string> lines = splitLines(stream.str());
    ASSERT_EQ(lines.size(), 677u);
    // Characters 30 and 31 hold the thread name; the fields before it have fixed widths as long as
    // the seconds need no more than six digits.
    EXPECT_EQ(lines[1].substr(30, 2), "AB");
    EXPECT_EQ(lines[26].substr(30, 2), "BA");
    EXPECT_EQ(lines[675].substr(30, 2), "ZZ");
    EXPECT_EQ(lines[676].substr(30, 2), "AA");
}

// The limit covers the whole line and not just the text: 42 characters of head and 2005 of text
// make 2047. The second record shows that output goes on directly behind the cut, without a line
// break.
TEST(TraceLineFormat, ALineLongerThan2047BytesIsCutWithoutNewline) {
    const std::string text(2100, 'x');
    const std::string output = formatRecords(
        {{Message, "M", 1, T0, 7, text.c_str(), 0}, {Message, "N", 1, T0, 7, nullptr, 0}});
    const std::string head = "[     5.000001.5 :       0.0] AA [1] - M: ";
    const std::string expected =
        (head + text).substr(0, 2047) + "[     5.000001.5 :       0.0] AA [1] - N\n";
    EXPECT_EQ(output, expected);
}

// Durations of 1.0 and 3.0 usec give the mean 2.0, printed with the count 2 between minimum and
// maximum. The extra Leave at the end has no Enter and adds nothing.
TEST(TraceLineFormat, StatisticsCoverMatchedScopesOnly) {
    const std::string output = formatRecords({{Enter, "S", 1, T0, 7, nullptr, 0},
                                              {Leave, "S", 1, T0 + 1000, 7, nullptr, 0},
                                              {Enter, "S", 1, T0 + 2000, 7, nullptr, 0},
                                              {Leave, "S", 1, T0 + 5000, 7, nullptr, 0},
                                              {Leave, "S", 1, T0 + 6000, 7, nullptr, 0}},
                                             true);
    const std::string statistics =
        "\n--------------Statistics--------------\n\n"
        "S = [1.0 < 2.0/2 < 3.0] usec\n";
    // Checked first because the start of the tail is an unsigned difference. Only the tail is
    // compared, since the statistics follow the lines of the records.
    ASSERT_GE(output.size(), statistics.size());
    EXPECT_EQ(output.substr(output.size() - statistics.size()), statistics);
}

// The scope is matched and would be counted, so the missing block is due to the switch and not to
// a lack of data.
TEST(TraceLineFormat, NoStatisticsBlockWhenTheSwitchIsOff) {
    const std::string output = formatRecords(
        {{Enter, "S", 1, T0, 7, nullptr, 0}, {Leave, "S", 1, T0 + 1000, 7, nullptr, 0}});
    EXPECT_EQ(output.find("Statistics"), std::string::npos);
}

}  // namespace
