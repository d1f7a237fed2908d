// The survey of a trace on texts the back end did not write: a unit, card or core number an int
// cannot hold tells nothing, and the timeline names such a thread by its role.

#include "axelera_trace_names.h"
#include "qv_trace_export.h"
#include "qv_trace_record.h"
#include "qv_trace_survey.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace {

using QV::Host::RecordKind;
using QV::Host::ThreadFacts;
using QV::Host::TraceRecord;
using QV::Host::TraceSurvey;

TraceRecord record(const char* name, RecordKind kind, const std::string& text) {
    TraceRecord result;
    result.kind = kind;
    result.thread = "AB";
    result.name = name;
    result.args["text"] = text;
    return result;
}

/// What a survey of the one record makes of its thread.
ThreadFacts factsAfter(const TraceRecord& only) {
    TraceSurvey survey;
    survey.add(1, only);
    survey.finish();
    return survey.facts(only.thread);
}

TEST(TraceSurveyTest, UnitCardAndCoreAreNumbersAnIntHolds) {
    // The unit messages tell all three, a model load the card alone.
    struct Case {
        const char* name;
        RecordKind kind;
        const char* text;
        std::optional<int64_t> unit;
        std::optional<int64_t> card;
        std::optional<int64_t> core;
    };
    const std::optional<int64_t> none;
    const char* const unitMessage = kAxeleraPipelineUnitMessage;
    const char* const modelLoad = kAxeleraModelLoadScope;
    const RecordKind message = RecordKind::Message;
    const RecordKind enter = RecordKind::Enter;
    const Case cases[] = {
        {unitMessage, message, "unit=5, card=1, core=1", 5, 1, 1},
        {unitMessage, message, "unit=2147483647, card=0, core=-2147483648", 2147483647, 0,
         -2147483648LL},
        {unitMessage, message, "unit=2147483648, card=0, core=-2147483649", none, 0, none},
        {unitMessage, message, "unit=9223372036854775807, card=9223372036854775807, core=3", none,
         none, 3},
        {unitMessage, message, "unit=99999999999999999999999, card=1, core=1", none, 1, 1},
        {unitMessage, message, "unit=, card=x, core=", none, none, none},
        {unitMessage, message, "subunit=3, card=2, core=0", none, 2, 0},
        {modelLoad, enter, "resnet50 -> [3]", none, 3, none},
        {modelLoad, enter, "resnet50 -> [2147483648]", none, none, none},
        {modelLoad, enter, "resnet50 -> [9223372036854775807]", none, none, none},
        {modelLoad, enter, "resnet50 -> [99999999999999999999999]", none, none, none},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.text);
        const ThreadFacts facts = factsAfter(record(test.name, test.kind, test.text));
        EXPECT_EQ(facts.pipeline, test.name == unitMessage);
        EXPECT_EQ(facts.scheduling, test.name == modelLoad);
        EXPECT_EQ(facts.unit, test.unit);
        EXPECT_EQ(facts.card, test.card);
        EXPECT_EQ(facts.core, test.core);
    }
}

TEST(TraceSurveyTest, AThreadWithAnImpossibleUnitIsNamedByItsRole) {
    // The sort index is computed from the unit and the card: with the largest numbers a text can
    // hold, that overflowed.
    const std::string text =
        "[     1.000100.0 :       0.0] AB [2] - " + std::string(kAxeleraPipelineUnitMessage) +
        ": unit=9223372036854775807, card=1, core=1\n"
        "[     1.000200.0 :       0.0] AC [2] / " +
        std::string(kAxeleraModelLoadScope) + ": resnet50 -> [9223372036854775807]\n";
    std::istringstream input(text);
    const nlohmann::json document = QV::Host::exportChromeTrace(input, "trace");
    std::map<std::string, int64_t> sortIndexOfName;
    std::map<int, std::string> nameOfTrack;
    for (const auto& event : document.at("traceEvents")) {
        if (event.at("name") == "thread_name") {
            nameOfTrack[event.at("tid").get<int>()] = event.at("args").at("name");
        }
    }
    for (const auto& event : document.at("traceEvents")) {
        if (event.at("name") == "thread_sort_index") {
            sortIndexOfName[nameOfTrack.at(event.at("tid").get<int>())] =
                event.at("args").at("sort_index").get<int64_t>();
        }
    }
    ASSERT_EQ(sortIndexOfName.size(), 2u) << document.dump(1);
    // After the threads whose unit is known, pipeline after scheduling, by card and by the order
    // of appearance.
    EXPECT_EQ(sortIndexOfName.at("card 1 device pipeline thread [AB]"), 1'002'001);
    EXPECT_EQ(sortIndexOfName.at("scheduling thread [AC]"), 1'000'002);
}

}  // namespace
