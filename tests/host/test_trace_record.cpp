// Reading a trace's records back: a JSON trace line nested past the JSON limit is damage, not a
// record, however deep it goes.

#include "qv_json_helpers.h"
#include "qv_trace_record.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <sstream>
#include <string>

namespace {

using QV::Host::parseTraceJsonLine;
using QV::Host::TraceRecord;

/// A JSON trace line whose body nests `levels` arrays, the line's object one level more.
std::string lineWithBodyLevels(size_t levels) {
    return R"({"@timestamp":"2026-12-22T16:40:00.000100Z","level":"INFO","thread":"AA",)"
           R"("message":"Axelera_Runtime::Handler::run","body":)" +
           std::string(levels, '[') + std::string(levels, ']') + "}";
}

TEST(TraceRecordTest, AJsonLineNestedPastTheLimitIsNoRecord) {
    struct Case {
        size_t bodyLevels;
        bool record;
    };
    const Case cases[] = {
        {QV::kMaxJsonNesting - 1, true},  // the line's object and the body: at the limit
        {QV::kMaxJsonNesting, false},
        {200'000, false},  // deep enough that copying it would overflow the stack
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.bodyLevels);
        TraceRecord record;
        EXPECT_EQ(parseTraceJsonLine(lineWithBodyLevels(test.bodyLevels), record), test.record);
        if (test.record) {
            EXPECT_EQ(record.name, "Axelera_Runtime::Handler::run");
            EXPECT_TRUE(record.args.at("body").is_array());
        }
    }
}

TEST(TraceRecordTest, LinesPassedOverAreCountedAndTheOthersHandedOnInOrder) {
    std::istringstream input(
        lineWithBodyLevels(1) + "\nprogram output\n" + lineWithBodyLevels(200'000) + "\n" +
        "[     1.000100.0 :       0.0] AA [2] / Axelera_Runtime::initialize\n");
    std::string seen;
    const QV::Host::TraceLineCounts counts = QV::Host::forEachTraceRecord(
        input, [&](uint64_t line, TraceRecord&& record, QV::Host::TraceLineSyntax syntax) {
            seen += std::to_string(line) +
                    (syntax == QV::Host::TraceLineSyntax::Json ? " json " : " text ") +
                    record.name + "\n";
        });
    EXPECT_EQ(seen,
              "1 json Axelera_Runtime::Handler::run\n"
              "4 text Axelera_Runtime::initialize\n");
    EXPECT_EQ(counts.records, 2u);
    EXPECT_EQ(counts.skipped, 2u);
}

}  // namespace
