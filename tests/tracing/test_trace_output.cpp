// Trace line format, nesting, deltas, thread names and statistics, checked on exact lines written
// by the worker routine into an external stream.

#include "trace_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using QVTrace::TracingFacility;
using QVTraceTest::placeRecord;
using QVTraceTest::splitLines;

// Prints as "5.000001.5": the seconds, then the microseconds within that second with one decimal.
// 1500 ns are 1.5 usec, so an offset of 100 ns moves the last digit by one.
constexpr int64_t T0 = 5'000'001'500;  // 5 s and 1.5 us

// Holds the arguments of one placeRecord call. A null text ends the line after the name, while an
// empty text still prints the colon and space.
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

// The table cases run under the suite name Lines/TraceLineFormat, so the plain TESTs below can use
// the name TraceLineFormat without sharing this fixture.
class TraceLineFormat : public ::testing::TestWithParam<FormatCase> {};

// No worker is started: the destructor writes the records out on this thread.
std::string formatRecords(const std::vector<PlacedRecord>& records, bool withStats = false) {
    // Declared outside the inner block because it must outlive the facility. Reading it before
    // that block ends would miss the lines, which the destructor writes.
    std::ostringstream stream;
    {
        // Nothing empties the ring while records are placed, so a caller must stay below 64
        // records. The longest case here has six.
        auto facility = std::make_unique<TracingFacility>(64, 4096, &stream);
        facility->traceGroups().statsEnabled = withStats;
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

// Deltas count from the previous record of the same thread, durations from the matching Enter. B
// leaves at T0 + 10000 after a record at T0 + 3100 and its own Enter at T0 + 1000, hence 6.9 and
// 9.0. Each open scope adds one space before the mark. An unmatched Leave prints a question mark
// without indentation; it moves the base of the next delta but not the depth, so M after it is
// still indented under A. FlagWaited turns the opening bracket into a star. Ten-digit seconds
// widen the six-character field.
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

// The titles become part of the test names, so each must be unique and consist of letters, digits
// or underscores only.
INSTANTIATE_TEST_SUITE_P(Lines, TraceLineFormat, ::testing::ValuesIn(formatCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.title); });

// Names are two letters counted in base 26 in order of first appearance. Index 26 gives BA, index
// 675 = 26 * 26 - 1 gives ZZ, and index 676 starts over, so two threads then share AA.
TEST(TraceLineFormat, The677thThreadIsNamedAAAgain) {
    std::vector<PlacedRecord> records;
    for (uint64_t thread = 0; thread < 677; ++thread) {
        records.push_back({Message, "M", 1, T0, 1000 + thread, nullptr, 0});
    }
    std::ostringstream stream;
    {
        // All 677 records are placed before any is written, which the 64 slots of formatRecords
        // could not hold.
        auto facility = std::make_unique<TracingFacility>(1000, 64, &stream);
        for (const PlacedRecord& record : records) {
            placeRecord(*facility, record.type, record.name, record.level, record.timestamp,
                        record.threadId);
        }
    }
    const std::vector<std::string> lines = splitLines(stream.str());
    ASSERT_EQ(lines.size(), 677u);
    // The name starts at column 30: bracket 1, seconds 6, dot 1, microseconds 8, space and colon
    // 2, delta 10, bracket and space 2.
    EXPECT_EQ(lines[1].substr(30, 2), "AB");
    EXPECT_EQ(lines[26].substr(30, 2), "BA");
    EXPECT_EQ(lines[675].substr(30, 2), "ZZ");
    EXPECT_EQ(lines[676].substr(30, 2), "AA");
}

// The head takes 42 characters, which leaves room for 2005 of the 2100 x. The newline falls into
// the part cut off, so the next record continues on the same line; the raw output is compared for
// that reason.
TEST(TraceLineFormat, ALineLongerThan2047BytesIsCutWithoutNewline) {
    const std::string text(2100, 'x');
    const std::string output = formatRecords(
        {{Message, "M", 1, T0, 7, text.c_str(), 0}, {Message, "N", 1, T0, 7, nullptr, 0}});
    const std::string head = "[     5.000001.5 :       0.0] AA [1] - M: ";
    const std::string expected =
        (head + text).substr(0, 2047) + "[     5.000001.5 :       0.0] AA [1] - N\n";
    EXPECT_EQ(output, expected);
}

// The matched scopes last 1000 and 3000 ns: minimum 1.0, mean 2.0 over 2 scopes, maximum 3.0. The
// last Leave finds no open scope and must not raise the count to 3.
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
    // With shorter output the unsigned subtraction below would wrap and substr would throw instead
    // of reporting a failed check.
    ASSERT_GE(output.size(), statistics.size());
    EXPECT_EQ(output.substr(output.size() - statistics.size()), statistics);
}

TEST(TraceLineFormat, NoStatisticsBlockWhenTheSwitchIsOff) {
    const std::string output = formatRecords(
        {{Enter, "S", 1, T0, 7, nullptr, 0}, {Leave, "S", 1, T0 + 1000, 7, nullptr, 0}});
    EXPECT_EQ(output.find("Statistics"), std::string::npos);
}

// The line as the documented printf format makes it, cut like the worker cuts it.
std::string printfReference(const TracingFacility::TraceRec& record, int64_t delta, int depth,
                            bool unmatched, int64_t duration, const char* text) {
    char line[2048];
    const char* mark = record.type == Enter ? "/" : record.type == Leave ? "\\" : "-";
    // The result is the length of the uncut line, even when the buffer was too small. The
    // indentation is one space padded to depth + 1, so depth 2 gives three spaces and an unmatched
    // Leave gives one.
    int length = std::snprintf(
        line, sizeof line, "%c%6lld.%08.1f :%10.1f] %2s [%1u] %s%*s %s%s%s\n",
        (record.flags & 1) != 0 ? '*' : '[', static_cast<long long>(record.timestamp / 1000000000),
        static_cast<double>(record.timestamp % 1000000000) / 1000.0,
        static_cast<double>(delta) / 1000.0, "AA", record.level, unmatched ? "?" : "",
        (unmatched ? 0 : depth) + 1, mark, record.name, text != nullptr ? ": " : "",
        text != nullptr ? text : "");
    // The duration overwrites the newline at length - 1. At 2045 the three bytes left take its two
    // leading spaces and the NUL; at 2046 the line keeps its newline and gets no duration.
    if (record.type == Leave && !unmatched && length - 1 <= 2045) {
        length = length - 1 +
                 std::snprintf(line + length - 1, sizeof line - static_cast<size_t>(length - 1),
                               "  <-- %.1f usec\n", static_cast<double>(duration) / 1000.0);
    }
    // The length also counts characters that were dropped, so without this limit the string would
    // be read from beyond the buffer.
    return std::string(line, std::min<size_t>(static_cast<size_t>(length), 2047));
}

// Random times (halves of a tenth included, negative ones too), nesting, texts up to past the
// line limit: every line equals the printf reference byte for byte.
TEST(TraceLineFormat, MatchesThePrintfFormatForManyValues) {
    std::mt19937_64 random(20240601);
    // The upper bound is below half of the int64_t range, so the difference of two times cannot
    // overflow.
    std::uniform_int_distribution<int64_t> wide(-3'000'000'000, 4'000'000'000'000'000'000);
    std::uniform_int_distribution<int64_t> tie(0, 4'000'000);
    std::uniform_int_distribution<int> choice(0, 9);
    const std::string longText(2100, 'q');
    std::vector<TracingFacility::TraceRec> placed;
    std::string expected;
    int64_t last = -1;
    std::vector<int64_t> openTimes;
    static const char* const names[] = {"A", "Axelera_Runtime::Class::operation", "B"};
    for (int i = 0; i < 3000; ++i) {
        TracingFacility::TraceRec record{};
        const int kind = choice(random);
        record.type = kind < 3 ? Enter : kind < 6 ? Leave : Message;
        record.name = names[static_cast<size_t>(choice(random)) % 2];
        record.level = static_cast<uint32_t>(choice(random) % 4);
        record.flags = choice(random) == 0 ? 1u : 0u;
        // A multiple of 50 ns makes the tenth of a microsecond an exact or nearly exact half.
        record.timestamp = choice(random) < 5 ? wide(random) : tie(random) * 50;
        // One thread for all records keeps deltas and nesting in a single chain and lets the
        // reference use the fixed name AA.
        record.threadId = 7;
        record.text = kind == 9 ? (choice(random) < 2 ? longText.c_str() : "some text") : nullptr;
        const int64_t delta = last == -1 ? 0 : record.timestamp - last;
        last = record.timestamp;
        // Taken before the push, so an Enter is indented by the scopes around it. A matched Leave
        // subtracts one below and lines up with its Enter.
        int depth = static_cast<int>(openTimes.size());
        bool unmatched = false;
        int64_t duration = 0;
        if (record.type == Enter) {
            openTimes.push_back(record.timestamp);
            // Enter and Leave share one name, so a Leave matches whenever a scope is open, and the
            // stack of times is enough to predict the duration.
            record.name = names[0];
        } else if (record.type == Leave) {
            record.name = names[0];
            if (openTimes.empty()) {
                unmatched = true;
            } else {
                duration = record.timestamp - openTimes.back();
                openTimes.pop_back();
                depth -= 1;
            }
        }
        expected += printfReference(record, delta, depth, unmatched, duration, record.text);
        placed.push_back(record);
    }
    std::ostringstream stream;
    {
        // More slots than the 3000 records, since they are written only when the facility is
        // destroyed.
        auto facility = std::make_unique<TracingFacility>(4000, 64, &stream);
        for (const TracingFacility::TraceRec& record : placed) {
            placeRecord(*facility, record.type, record.name, record.level, record.timestamp,
                        record.threadId, record.text, record.flags);
        }
    }
    const std::string actual = stream.str();
    ASSERT_EQ(actual.size(), expected.size());
    // Comparing in pieces keeps a failure message short and tells where the first difference lies.
    // The size check before it keeps both substr calls in range.
    for (size_t at = 0; at < actual.size(); at += 4096) {
        ASSERT_EQ(actual.substr(at, 4096), expected.substr(at, 4096)) << "at byte " << at;
    }
}

}  // namespace
