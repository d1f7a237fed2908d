// The trace text line read back by its own reader: every line the worker's writer makes gives
// back the record it was made from, and lines that are not trace lines give nothing.

#include "qv_trace_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

using QVTrace::formatTraceLine;
using QVTrace::parseTraceLine;
using QVTrace::TraceLineKind;
using QVTrace::TraceLineRecord;

struct RoundTripCase {
    const char* title;
    TraceLineRecord record;
    double durationUs;  // what the reader gives for a matched leave
};

class TraceLineRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(TraceLineRoundTrip, GivesBackTheRecord) {
    const TraceLineRecord& record = GetParam().record;
    char buffer[QVTrace::traceLineBufferSize];
    const std::string line(buffer, formatTraceLine(record, buffer));
    const std::optional<QVTrace::ParsedTraceLine> parsed = parseTraceLine(line);
    ASSERT_TRUE(parsed.has_value()) << line;
    EXPECT_EQ(parsed->kind, record.kind) << line;
    EXPECT_EQ(parsed->distorted, record.distorted) << line;
    // The line shows tenths of a microsecond.
    EXPECT_NEAR(parsed->timestampUs, static_cast<double>(record.timestamp) / 1000.0, 0.051) << line;
    EXPECT_EQ(parsed->thread, record.thread) << line;
    EXPECT_EQ(parsed->level, record.level) << line;
    EXPECT_EQ(parsed->name, record.name) << line;
    if (record.text == nullptr) {
        EXPECT_FALSE(parsed->text.has_value()) << line;
    } else {
        EXPECT_EQ(parsed->text, std::optional<std::string>(record.text)) << line;
    }
    if (record.kind == TraceLineKind::Leave) {
        EXPECT_EQ(parsed->durationUs, std::optional<double>(GetParam().durationUs)) << line;
    } else {
        EXPECT_FALSE(parsed->durationUs.has_value()) << line;
    }
}

constexpr int64_t T0 = 1'700'000'005'123'456'700;

const RoundTripCase roundTripCases[] = {
    {"OutermostEnter",
     {TraceLineKind::Enter, false, T0, 0, "AA", 2, 0, "Axelera_Runtime::initialize", nullptr, 0},
     0.0},
    {"NestedEnterWithText",
     {TraceLineKind::Enter, false, T0, 2500, "AB", 1, 3, "S", "job=3, frame=5, task_id=0 ", 0},
     0.0},
    {"MatchedLeave",
     {TraceLineKind::Leave, false, T0, 100, "AA", 3, 1, "S", nullptr, 12'300},
     12.3},
    // A text that looks like the duration suffix stays part of the text.
    {"MatchedLeaveWhoseTextHoldsAnArrow",
     {TraceLineKind::Leave, false, T0, 0, "ZZ", 3, 0, "S", "a  <-- 1.0 usec", 2'000'000},
     2000.0},
    {"UnmatchedLeave",
     {TraceLineKind::UnmatchedLeave, false, T0, 0, "AA", 1, -1, "B", nullptr, 0},
     0.0},
    {"DistortedMessageWithEmptyText",
     {TraceLineKind::Message, true, T0, 7, "BA", 0, 2, "Err", "", 0},
     0.0},
    {"MessageWithColonsInItsText",
     {TraceLineKind::Message, false, 5'000'001'500, 0, "AA", 0, 0, "Err",
      "Bad thing (x.cpp: 3 [f])", 0},
     0.0},
};

INSTANTIATE_TEST_SUITE_P(Lines, TraceLineRoundTrip, ::testing::ValuesIn(roundTripCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.title); });

TEST(TraceLineReader, TakesNoOtherLine) {
    for (const char* line : {
             "", "[", "----------------------------------------",
             "Started: Thu Dec 25 16:00:00 2026", "Enabled trace groups:", "  <none>",
             "[<Timestamp, us>:<delta, us] <thread ID> [<level>] <type> <name>: <message> <-- "
             "<duration, usec>",
             "S = [1.0 < 2.0/2 < 3.0] usec", "{\"@timestamp\":\"2026-12-25T16:00:00.000000Z\"}",
             "[     5.000001.5 :       0.0] AA [1] ",          // no mark
             "[     5.000001.5 :       0.0] AA [1] x M",       // unknown mark
             "[     5.000001.5 :       0.0] AA [x] - M",       // level not a number
             "[     5.x00001.5 :       0.0] AA [1] - M",       // time not a number
             "[     5.000001.5 :       0.0]    [1] - M",       // no thread
             "[     5.000001.5 :       0.0] AA [1] - : text",  // no name
         }) {
        EXPECT_FALSE(parseTraceLine(line).has_value()) << line;
    }
}

}  // namespace
