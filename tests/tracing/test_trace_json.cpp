// JSON trace lines on standard output: every line parses back, texts that are JSON objects stay
// objects, everything else is escaped, and no value is ever cut.

#include "qv_trace_json.h"
#include "trace_test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using QVTrace::TracingFacility;
using QVTraceTest::placeRecord;
using QVTraceTest::splitLines;
using QVTraceTest::stateOf;
using json = nlohmann::json;

// Feeds hand-made records to a facility and checks the JSON lines it prints on standard output.
// Most tests go through jsonLinesOf, which captures the output of a facility that lives only for
// that call, and then through parsed, which checks the length limit and turns a line back into a
// JSON value. T0 is a fixed time in nanoseconds, so whole lines, timestamp included, can be
// compared as exact text. The last two tests differ: one calls the escaper directly, the other
// checks that the output stays silent unless it is switched on.
constexpr int64_t T0 = 1'700'000'005'000'001'500;

struct Placed {
    TracingFacility::TraceType type;
    const char* name;
    uint32_t level;
    int64_t timestamp;
    // May be null. The first test expects a null text on a scope and an empty text on a message to
    // give an empty "body" object, not "details".
    const char* text;
};

std::vector<std::string> jsonLinesOf(const std::vector<Placed>& records) {
    std::ostringstream stream;
    ::testing::internal::CaptureStdout();
    {
        auto facility = std::make_unique<TracingFacility>(64, 64, &stream);
        facility->traceGroups().toStdout = true;
        // With a zero offset the record times are printed as given: T0 is 1'700'000'005 s plus
        // 1500 ns, which reads 22:13:25.000001Z with the half microsecond dropped.
        stateOf(*facility).clockOffset() = 0;
        for (const Placed& record : records) {
            placeRecord(*facility, record.type, record.name, record.level, record.timestamp, 7,
                        record.text);
        }
    }
    // The inner block has destroyed the facility by now, so its lines are out before the capture
    // ends.
    return splitLines(::testing::internal::GetCapturedStdout());
}

json parsed(const std::string& line) {
    // The limit covers the whole line, names and escapes included, which is why long inputs are
    // replaced by a marker instead of being cut in the middle of a JSON string.
    EXPECT_LE(line.size(), 2047u);
    try {
        return json::parse(line);
    } catch (const json::exception& error) {
        ADD_FAILURE() << error.what() << "\n" << line;
        // The failure is already recorded; an empty object lets the calling test carry on.
        return json::object();
    }
}

TEST(TraceJson, ScopesAndMessagesBecomeOneObjectPerLine) {
    const std::vector<std::string> lines =
        jsonLinesOf({{TracingFacility::Enter, "Axelera_Runtime::op", 3, T0, nullptr},
                     {TracingFacility::Leave, "Axelera_Runtime::op", 3, T0 + 2500, nullptr},
                     {TracingFacility::Message, "Err", 0, T0, "failed"},
                     {TracingFacility::Message, "Info", 1, T0, ""}});
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0],
              "{\"@timestamp\":\"2023-11-14T22:13:25.000001Z\",\"level\":\"DEBUG\",\"thread\":"
              "\"AA\",\"message\":\"Axelera_Runtime::op\",\"body\":{}}");
    // The leave lies 2500 ns after the enter: 1500 + 2500 = 4000 ns gives .000004Z and a duration
    // of 2.5 us.
    EXPECT_EQ(lines[1],
              "{\"@timestamp\":\"2023-11-14T22:13:25.000004Z\",\"level\":\"DEBUG\",\"thread\":"
              "\"AA\",\"message\":\"Axelera_Runtime::op\",\"duration_us\":2.5,\"body\":{}}");
    EXPECT_EQ(lines[2],
              "{\"@timestamp\":\"2023-11-14T22:13:25.000001Z\",\"level\":\"ERROR\",\"thread\":"
              "\"AA\",\"message\":\"Err\",\"details\":\"failed\"}");
    EXPECT_EQ(parsed(lines[3])["level"], "INFO");
    EXPECT_EQ(parsed(lines[3])["body"], json::object());
}

struct TextCase {
    const char* title;
    std::string text;
    // Where the text must appear: "body" if it is one complete JSON object, "details" if it is
    // carried as a string.
    const char* key;
    json value;
};

class TraceJsonText : public ::testing::TestWithParam<TextCase> {};

TEST_P(TraceJsonText, ParsesBackToTheText) {
    // Each case also runs with a name that needs escaping itself, so name and text are escaped in
    // the same line.
    const std::string name = "Name \"quoted\" \\ with\ttab";
    const std::vector<std::string> lines =
        jsonLinesOf({{TracingFacility::Message, name.c_str(), 2, T0, GetParam().text.c_str()}});
    ASSERT_EQ(lines.size(), 1u);
    const json line = parsed(lines[0]);
    EXPECT_EQ(line["message"], name);
    EXPECT_EQ(line[GetParam().key], GetParam().value) << lines[0];
}

// The two long cases turn on the escaped size: 1800 plain letters fit in 2047 bytes, while 1000
// quotes double to 2000 bytes and no longer fit beside the other fields. Each invalid UTF-8 byte
// comes back as U+FFFD (EF BF BD).
const TextCase textCases[] = {
    {"ObjectStaysObject", "{\"a\":1}", "body", json{{"a", 1}}},
    {"NestedObjectWithNewline", "{\"a\":\n[1,{\"b\":\"c\\\"d\"}]}", "body",
     json::parse("{\"a\":[1,{\"b\":\"c\\\"d\"}]}")},
    {"PlainText", "hello", "details", "hello"},
    {"QuotesAndBackslashes", "say \"hi\" to C:\\temp", "details", "say \"hi\" to C:\\temp"},
    {"ControlCharacters",
     "a\nb\rc\td\x01"
     "e\x1f",
     "details",
     "a\nb\rc\td\x01"
     "e\x1f"},
    {"BracesButNoObject", "{not json}", "details", "{not json}"},
    {"ObjectWithTrailingText", "{\"a\":1} {\"b\":2}", "details", "{\"a\":1} {\"b\":2}"},
    {"Utf8Kept", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac", "details", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac"},
    {"InvalidUtf8Replaced",
     "a\xff"
     "b\xc3",
     "details",
     "a\xef\xbf\xbd"
     "b\xef\xbf\xbd"},
    {"LongTextFits", std::string(1800, 'x'), "details", std::string(1800, 'x')},
    {"EscapedTextTooLong", std::string(1000, '"'), "details", "...too long"},
    {"ObjectTooLong", "{\"a\":\"" + std::string(2000, 'x') + "\"}", "details", "...too long"},
};

INSTANTIATE_TEST_SUITE_P(Texts, TraceJsonText, ::testing::ValuesIn(textCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.title); });

TEST(TraceJson, AVeryLongNameIsReplacedAndTheLineStaysValid) {
    const std::string name(3000, 'n');
    const std::vector<std::string> lines =
        jsonLinesOf({{TracingFacility::Leave, name.c_str(), 1, T0, "text"}});
    ASSERT_EQ(lines.size(), 1u);
    const json line = parsed(lines[0]);
    EXPECT_EQ(line["message"], "...too long");
    // No enter was placed before this leave, so the duration is zero.
    EXPECT_EQ(line["duration_us"], 0.0);
}

TEST(TraceJson, ALongNameLeavesLessRoomForTheText) {
    // At INFO level everything except name and text takes 99 bytes, so 1900 + 99 + 5 = 2004 fits
    // with "short", while 1900 + 99 + 100 = 2099 passes 2047 and only the text is replaced.
    const std::string name(1900, 'n');
    const std::string text(100, 't');
    const std::vector<std::string> lines =
        jsonLinesOf({{TracingFacility::Message, name.c_str(), 1, T0, "short"},
                     {TracingFacility::Message, name.c_str(), 1, T0, text.c_str()}});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(parsed(lines[0])["message"], name);
    EXPECT_EQ(parsed(lines[0])["details"], "short");
    EXPECT_EQ(parsed(lines[1])["details"], "...too long");
}

TEST(TraceJson, EscapingStopsWhenTheRoomIsExhausted) {
    char out[8];
    EXPECT_EQ(QVTrace::jsonEscape("abc", 3, out, 3), 3u);
    // The quote needs two bytes, four in total for a room of three. The call above fills its three
    // bytes exactly, so no room is kept for a terminator.
    EXPECT_EQ(QVTrace::jsonEscape("ab\"", 3, out, 3), QVTrace::jsonDoesNotFit);
    EXPECT_EQ(QVTrace::jsonEscape("\x01", 1, out, 6), 6u);
    EXPECT_EQ(std::string(out, 6), "\\u0001");
}

TEST(TraceJson, NothingGoesToStandardOutputWhenTheSwitchIsOff) {
    std::ostringstream stream;
    ::testing::internal::CaptureStdout();
    {
        TracingFacility facility(64, 64, &stream);
        facility.tracePrintfDo(TracingFacility::Message, "Err", 0, "failed");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(stream.str().find("- Err: failed"), std::string::npos);
}

}  // namespace
