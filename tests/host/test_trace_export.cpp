// Conversion of trace files and JSON trace lines into Chrome trace-event JSON.

#include "qv_trace_export.h"

#include "chrome_trace_checks.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using nlohmann::json;
using QV::Host::exportChromeTrace;
using QV::Host::TraceExportSummary;

/// One trace line exactly as the tracing facility's worker formats it.
std::string traceLine(long long timestampNs, const char* thread, unsigned level, int depth,
                      char mark, const char* name, const char* text = nullptr,
                      std::optional<double> durationUs = std::nullopt, bool unmatched = false,
                      bool distorted = false, double deltaUs = 0.0) {
    // The whole line has to fit in this buffer, because the length snprintf returns is used
    // further down as an offset into it. Test names and texts are therefore kept short.
    char buffer[2048];
    // The mark is turned into a string because the "%*s" conversion that indents it pads strings.
    const char markText[2] = {mark, 0};
    // The stamp is split into whole seconds and microseconds with one decimal, so 5'000'010'000 ns
    // prints as "     5.000010.0". The width depth + 1 right-aligns the mark and so gives one
    // space of indentation per nesting level: depth 2 prints two spaces before the mark. An
    // unmatched leave ignores its depth and uses width 1 after the "?".
    int length =
        std::snprintf(buffer, sizeof buffer, "%c%6lld.%08.1f :%10.1f] %2s [%1u] %s%*s %s%s%s\n",
                      distorted ? '*' : '[', timestampNs / 1000000000,
                      static_cast<double>(timestampNs % 1000000000) / 1000.0, deltaUs, thread,
                      level, unmatched ? "?" : "", unmatched ? 1 : depth + 1, markText, name,
                      text ? ": " : "", text ? text : "");
    // Writing starts at length - 1, on top of the newline already in the buffer, so that the
    // duration ends the same line rather than starting a new one. The size passed is what remains
    // from that byte on.
    if (durationUs) {
        std::snprintf(buffer + length - 1, sizeof buffer - static_cast<size_t>(length) + 1,
                      "  <-- %.1f usec\n", *durationUs);
    }
    return buffer;
}

/// Exports `text`, checks the document survives a round trip through its JSON text, and
/// returns it.
json exportText(const std::string& text, TraceExportSummary* summary = nullptr) {
    std::istringstream input(text);
    // The second argument is the name of the process; it comes back as args.name of the
    // "process_name" event.
    const json document = exportChromeTrace(input, "qv_trace.libqv_axelera_sim", summary);
    // dump() throws on a string that is not valid UTF-8, so a caller of this helper also learns
    // whether the collected document can be written out at all.
    return json::parse(document.dump());
}

// Copies the matching events and keeps their order in the document, which the tests on ordering
// rely on. An event without a "ph" makes at() throw and so fails the test.
std::vector<json> eventsOfPhase(const json& document, const std::string& phase) {
    std::vector<json> result;
    for (const auto& event : document.at("traceEvents")) {
        if (event.at("ph") == phase) {
            result.push_back(event);
        }
    }
    return result;
}

/// Thread name of every track id, from the "thread_name" metadata.
std::map<int, std::string> trackNames(const json& document) {
    std::map<int, std::string> names;
    for (const auto& event : eventsOfPhase(document, "M")) {
        if (event.at("name") == "thread_name") {
            // A second name for a track is reported but does not stop the loop; the later name
            // then replaces the earlier one.
            EXPECT_FALSE(names.count(event.at("tid").get<int>())) << "two names for one track";
            names[event.at("tid").get<int>()] = event.at("args").at("name").get<std::string>();
        }
    }
    return names;
}

// Returns the first slice of that name, or null if there is none. The pointer goes into the
// caller's vector, so the vector must outlive it and must not be changed meanwhile; a temporary
// passed straight in would leave it dangling.
const json* sliceNamed(const std::vector<json>& slices, const std::string& name) {
    for (const auto& slice : slices) {
        if (slice.at("name") == name) {
            return &slice;
        }
    }
    return nullptr;
}

TEST(TraceExportTest, HandWrittenLinesOfTheFacilityFormatParse) {
    // Written by hand, not by the formatter above, so that a change of both stays visible.
    const std::string text =
        "[     1.000100.0 :       0.0] AA [2] / Axelera_Runtime::initialize\n"
        "[     1.000150.5 :      50.5] AA [3]  - Axelera_Runtime::note: two cards: ok\n"
        "[     1.000350.0 :     199.5] AA [2] \\ Axelera_Runtime::initialize  <-- 250.0 usec\n";
    TraceExportSummary summary;
    const json document = exportText(text, &summary);
    const auto slices = eventsOfPhase(document, "X");
    ASSERT_EQ(slices.size(), 1u);
    EXPECT_EQ(slices[0].at("name"), "Axelera_Runtime::initialize");
    // The category is the part of the name before its "::".
    EXPECT_EQ(slices[0].at("cat"), "Axelera_Runtime");
    // 1 s and 100.0 µs make 1000100.0 µs. The leave agrees with it: its stamp of 1000350.0 less
    // the 250.0 it reports gives the same start.
    EXPECT_DOUBLE_EQ(slices[0].at("ts").get<double>(), 1000100.0);
    EXPECT_DOUBLE_EQ(slices[0].at("dur").get<double>(), 250.0);
    EXPECT_EQ(slices[0].at("args").at("level"), 2);
    const auto instants = eventsOfPhase(document, "i");
    ASSERT_EQ(instants.size(), 1u);
    EXPECT_EQ(instants[0].at("name"), "Axelera_Runtime::note");
    // Name and text are divided at the first colon followed by a space. The "::" inside the name
    // does not divide it, and the second ": " stays part of the text.
    EXPECT_EQ(instants[0].at("args").at("text"), "two cards: ok");
    EXPECT_DOUBLE_EQ(instants[0].at("ts").get<double>(), 1000150.5);
    // The count is of input lines, not of events: enter and leave are two lines but make one
    // slice.
    EXPECT_EQ(summary.traceLines, 3u);
    EXPECT_EQ(summary.skippedLines, 0u);
}

// The two threads overlap in time, so an exporter that kept one stack of open scopes for all
// threads would pair enters and leaves wrongly here. The durations match the stamps, for example
// infer from 10 µs to 1260 µs after 5 s, which is 1250.0.
TEST(TraceExportTest, OneTrackPerThreadWithNestingPreserved) {
    std::string text;
    // Thread AA: three nested scopes; thread AB interleaved with one scope and a message.
    text += traceLine(5'000'000'000, "AA", 1, 0, '/', "Axelera_Runtime::Axelera_Runtime::run");
    text += traceLine(5'000'010'000, "AB", 2, 0, '/', "Axelera_Runtime::Pipeline::infer");
    text += traceLine(5'000'020'000, "AA", 2, 1, '/', "Axelera_Runtime::Handler::forwardAsync");
    text += traceLine(5'000'030'000, "AA", 3, 2, '/', "Axelera_Runtime::Handler::pad");
    text +=
        traceLine(5'000'035'000, "AB", 3, 1, '-', "Axelera_Runtime::Pipeline::status", "queued 2");
    text +=
        traceLine(5'000'040'000, "AA", 3, 2, '\\', "Axelera_Runtime::Handler::pad", nullptr, 10.0);
    text += traceLine(5'000'060'000, "AA", 2, 1, '\\', "Axelera_Runtime::Handler::forwardAsync",
                      nullptr, 40.0);
    text += traceLine(5'001'260'000, "AB", 2, 0, '\\', "Axelera_Runtime::Pipeline::infer", nullptr,
                      1250.0);
    text += traceLine(5'002'000'000, "AA", 1, 0, '\\', "Axelera_Runtime::Axelera_Runtime::run",
                      nullptr, 2000.0);
    TraceExportSummary summary;
    const json document = exportText(text, &summary);

    const auto names = trackNames(document);
    ASSERT_EQ(names.size(), 2u);
    // Inverts the map to look tracks up by thread. No line here tells what a thread does, so its
    // track is named by the bare letters, "AA" or "AB"; the timeline tests below see longer names.
    std::map<std::string, int> tidOf;
    for (const auto& [tid, name] : names) {
        tidOf[name] = tid;
    }
    // Two tracks with the same name would collapse into one entry here, so the size proves that
    // the names differ.
    ASSERT_EQ(tidOf.size(), 2u) << "each thread name has its own track";
    EXPECT_EQ(summary.tracks, 2u);

    const auto slices = eventsOfPhase(document, "X");
    ASSERT_EQ(slices.size(), 4u);
    const json* run = sliceNamed(slices, "Axelera_Runtime::Axelera_Runtime::run");
    const json* forward = sliceNamed(slices, "Axelera_Runtime::Handler::forwardAsync");
    const json* pad = sliceNamed(slices, "Axelera_Runtime::Handler::pad");
    const json* infer = sliceNamed(slices, "Axelera_Runtime::Pipeline::infer");
    // Stops the test before a missing slice is dereferenced as a null pointer below.
    ASSERT_TRUE(run && forward && pad && infer);
    for (const json* slice : {run, forward, pad}) {
        EXPECT_EQ(slice->at("tid"), tidOf.at("AA"));
    }
    EXPECT_EQ(infer->at("tid"), tidOf.at("AB"));
    // Complete events carry a start and a duration but no end, so the end is computed for the
    // nesting check.
    auto end = [](const json* slice) {
        return slice->at("ts").get<double>() + slice->at("dur").get<double>();
    };
    // Each child lies inside its parent on the same track.
    for (const auto& [parent, child] : {std::pair{run, forward}, std::pair{forward, pad}}) {
        EXPECT_LE(parent->at("ts").get<double>(), child->at("ts").get<double>());
        EXPECT_GE(end(parent), end(child));
    }
    EXPECT_DOUBLE_EQ(pad->at("dur").get<double>(), 10.0);
    EXPECT_DOUBLE_EQ(infer->at("dur").get<double>(), 1250.0);
    EXPECT_DOUBLE_EQ(run->at("dur").get<double>(), 2000.0);

    const auto instants = eventsOfPhase(document, "i");
    ASSERT_EQ(instants.size(), 1u);
    EXPECT_EQ(instants[0].at("tid"), tidOf.at("AB"));
    // Scope "t" confines the instant to its thread's track, in place of a mark across the process
    // or the whole trace.
    EXPECT_EQ(instants[0].at("s"), "t");
    EXPECT_EQ(summary.openSlices, 0u);
}

// The stray leave comes between the enter and the leave of Outer::op. Had it closed that scope,
// the slice would last 500 µs, from 1000 to 1500, and the real leave at 3000 would find nothing
// open.
TEST(TraceExportTest, UnmatchedLeaveBecomesAnInstantAndLeavesTheScopeOpen) {
    std::string text;
    text += traceLine(1'000'000, "AA", 2, 0, '/', "Axelera_Runtime::Outer::op");
    // A leave whose enter was never recorded: the facility prints "?" and a field of width 1.
    text += traceLine(1'500'000, "AA", 2, 1, '\\', "Axelera_Runtime::Other::op", nullptr,
                      std::nullopt, true);
    text += traceLine(3'000'000, "AA", 2, 0, '\\', "Axelera_Runtime::Outer::op", nullptr, 2000.0);
    // Checks the test's own input first: although depth 1 was passed, the mark must follow the "?"
    // without a space, or the export below would be tested on a line of another shape.
    ASSERT_NE(text.find("[2] ?\\ Axelera_Runtime::Other::op\n"), std::string::npos);
    TraceExportSummary summary;
    const json document = exportText(text, &summary);
    const auto instants = eventsOfPhase(document, "i");
    ASSERT_EQ(instants.size(), 1u);
    EXPECT_EQ(instants[0].at("name"), "Axelera_Runtime::Other::op");
    EXPECT_EQ(instants[0].at("args").at("unmatched_leave"), true);
    const auto slices = eventsOfPhase(document, "X");
    ASSERT_EQ(slices.size(), 1u);
    EXPECT_EQ(slices[0].at("name"), "Axelera_Runtime::Outer::op");
    EXPECT_DOUBLE_EQ(slices[0].at("dur").get<double>(), 2000.0);
    EXPECT_EQ(summary.unmatchedLeaves, 1u);
}

// Only the enter and the message are starred, not the leave. The finished slice must still carry
// the flag, so it has to be remembered from the enter until the scope closes.
TEST(TraceExportTest, StarredLinesKeepTheirRecordAndAreMarked) {
    std::string text;
    text += traceLine(2'000'000, "AC", 2, 0, '/', "Axelera_Runtime::A::b", nullptr, std::nullopt,
                      false, true);
    text += traceLine(2'100'000, "AC", 0, 1, '-', "ErrOperationFailed", "boom (here)", std::nullopt,
                      false, true);
    text += traceLine(2'300'000, "AC", 2, 0, '\\', "Axelera_Runtime::A::b", nullptr, 300.0);
    ASSERT_EQ(text.front(), '*');
    const json document = exportText(text);
    const auto slices = eventsOfPhase(document, "X");
    ASSERT_EQ(slices.size(), 1u);
    EXPECT_EQ(slices[0].at("args").at("timing_distorted_by_flush"), true);
    const auto instants = eventsOfPhase(document, "i");
    ASSERT_EQ(instants.size(), 1u);
    // Level 0 is a real level and must not be dropped as if it were absent.
    EXPECT_EQ(instants[0].at("args").at("level"), 0);
    EXPECT_EQ(instants[0].at("args").at("text"), "boom (here)");
    EXPECT_EQ(instants[0].at("args").at("timing_distorted_by_flush"), true);
}

// Several of these lines look like trace lines at their start: the format description begins with
// "[", the note on distorted timing with "*". The first character alone is thus not enough to
// recognise a trace line. The statistics line even repeats the name of a traced scope.
TEST(TraceExportTest, HeaderStatisticsAndTrailerAreSkipped) {
    std::string text =
        "----------------------------------------\n"
        "Started: Tue Dec 22 16:40:00 2026\n\n"
        "Enabled trace groups:\n"
        "  Axelera_Runtime                  = Full\n\n"
        "Trace statistics enabled\n"
        "\n\nLine format:\n"
        "[<Timestamp, us>:<delta, us] <thread ID> [<level>] <type> <name>: <message> <-- "
        "<duration, usec>\n"
        "* in first position means timing of this trace point is distorted by forced file "
        "flush\n\n";
    text += traceLine(7'000'000, "AA", 3, 0, '/', "Axelera_Runtime::X::y");
    text += traceLine(7'000'500, "AA", 3, 0, '\\', "Axelera_Runtime::X::y", nullptr, 0.5);
    text +=
        "\n--------------Statistics--------------\n\n"
        "Axelera_Runtime::X::y = [0.5 < 0.5/1 < 0.5] usec\n"
        "\nFinished: Tue Dec 22 16:40:01 2026\n\n"
        "\n--------------end of trace--------------\n";
    TraceExportSummary summary;
    const json document = exportText(text, &summary);
    EXPECT_EQ(eventsOfPhase(document, "X").size(), 1u);
    EXPECT_EQ(eventsOfPhase(document, "i").size(), 0u);
    // Just the enter and the leave count; one of the header or statistics lines taken for a trace
    // line would raise this number or add a track.
    EXPECT_EQ(summary.traceLines, 2u);
    EXPECT_EQ(trackNames(document).size(), 1u);
}

// A file can begin or end in the middle of a scope. A leave that reports its duration is enough to
// rebuild the slice, unlike the "?" leave above, which has none and can only become an instant.
TEST(TraceExportTest, ScopesOpenAtEitherEndOfTheFileAreKept) {
    std::string text;
    // The enter of this scope lies in the previous (rotated) file; its leave carries the duration.
    text += traceLine(9'000'000, "AB", 2, 0, '\\', "Axelera_Runtime::Before::op", nullptr, 400.0);
    // This scope is still open when the file ends.
    text += traceLine(9'100'000, "AB", 2, 0, '/', "Axelera_Runtime::After::op", "frame 7");
    TraceExportSummary summary;
    const json document = exportText(text, &summary);
    const auto slices = eventsOfPhase(document, "X");
    ASSERT_EQ(slices.size(), 1u);
    // The start is derived backwards from the leave: 9'000 µs less 400 µs is 8'600 µs, before the
    // first stamp in the file.
    EXPECT_DOUBLE_EQ(slices[0].at("ts").get<double>(), 9'000.0 - 400.0);
    EXPECT_DOUBLE_EQ(slices[0].at("dur").get<double>(), 400.0);
    // A scope without a leave has no duration, so it is written as a begin event "B" with no
    // matching end, and keeps the text of its enter.
    const auto open = eventsOfPhase(document, "B");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].at("name"), "Axelera_Runtime::After::op");
    EXPECT_EQ(open[0].at("args").at("text"), "frame 7");
    EXPECT_EQ(summary.openSlices, 1u);
}

// JSON lines carry no enter, leave or message mark, so the kind of a line has to come from its
// fields and its neighbours. Handler::run appears without and then with "duration_us" and makes
// one slice, from 100 µs to 1350 µs. The other three lines find no partner.
TEST(TraceExportTest, JsonTraceLinesAmidProgramOutput) {
    const std::string text =
        "Frames: 10 succeeded, 0 failed\n"
        R"({"@timestamp":"2026-12-22T16:40:00.000100Z","level":"INFO","thread":"AA",)"
        R"("message":"Axelera_Runtime::Handler::run","body":{}})"
        "\n"
        R"({"@timestamp":"2026-12-22T16:40:00.000200Z","level":"DEBUG","thread":"AA",)"
        R"("message":"Axelera_Runtime::Handler::note","details":"pad done"})"
        "\n"
        R"({"@timestamp":"2026-12-22T16:40:00.000300Z","level":"INFO","thread":"AB",)"
        R"("message":"Axelera_Runtime::Other::op","body":{"frame":3}})"
        "\n"
        R"({"@timestamp":"2026-12-22T16:40:00.001350Z","level":"INFO","thread":"AA",)"
        R"("message":"Axelera_Runtime::Handler::run","duration_us":1250.0,"body":{}})"
        "\n"
        R"({"@timestamp":"2026-12-22T16:40:00.001400Z","level":"INFO","thread":"AB",)"
        R"("message":"Axelera_Runtime::Lost::op","duration_us":0.0,"body":{}})"
        "\n"
        "{not json at all\n";
    TraceExportSummary summary;
    const json document = exportText(text, &summary);
    EXPECT_EQ(summary.traceLines, 5u);
    // The skipped ones are the plain first line and the last one, which opens with a brace but
    // does not parse; a parse error must not end the export.
    EXPECT_EQ(summary.skippedLines, 2u);
    EXPECT_EQ(trackNames(document).size(), 2u);

    const auto slices = eventsOfPhase(document, "X");
    ASSERT_EQ(slices.size(), 1u);
    EXPECT_EQ(slices[0].at("name"), "Axelera_Runtime::Handler::run");
    const double start = slices[0].at("ts").get<double>();
    EXPECT_DOUBLE_EQ(slices[0].at("dur").get<double>(), 1250.0);
    // 2026-12-22T16:40:00Z is 1797957600 s after the epoch.
    EXPECT_DOUBLE_EQ(start, 1797957600.0 * 1e6 + 100.0);

    const auto instants = eventsOfPhase(document, "i");
    // Other::op is never left, yet it is expected as an instant and not as an open "B" slice.
    // Lost::op has a duration of 0.0 but no enter, and becomes an instant rather than a slice of
    // no length.
    ASSERT_EQ(instants.size(), 3u);
    std::map<std::string, json> byName;
    for (const auto& instant : instants) {
        byName[instant.at("name").get<std::string>()] = instant;
    }
    // A message's "details" arrive as args.text, the same place as the text of a plain trace line,
    // while a "body" stays structured under args.body.
    EXPECT_EQ(byName.at("Axelera_Runtime::Handler::note").at("args").at("text"), "pad done");
    EXPECT_EQ(byName.at("Axelera_Runtime::Other::op").at("args").at("body"), json({{"frame", 3}}));
    EXPECT_EQ(byName.at("Axelera_Runtime::Lost::op").at("args").at("unmatched_leave"), true);
    EXPECT_EQ(summary.unmatchedLeaves, 1u);
}

// The input mixes a closed scope, a message, a scope left open and a JSON line on a third thread,
// so that both ways of writing the document pass through different kinds of event.
TEST(TraceExportTest, StreamedDocumentEqualsTheCollectedOne) {
    std::string text;
    text += traceLine(1'000'000, "AA", 2, 0, '/', "Axelera_Runtime::A::b", "x");
    text += traceLine(1'100'000, "AB", 2, 0, '-', "Axelera_Runtime::A::note", "y");
    text += traceLine(1'200'000, "AA", 2, 0, '\\', "Axelera_Runtime::A::b", nullptr, 200.0);
    text += traceLine(1'300'000, "AB", 2, 0, '/', "Axelera_Runtime::A::open");
    text += R"({"@timestamp":"2026-12-22T16:40:00.000100Z","level":"INFO","thread":"AC",)"
            R"("message":"Axelera_Runtime::X::y","body":{}})"
            "\n";
    std::istringstream first(text);
    std::ostringstream streamed;
    const TraceExportSummary summary =
        QV::Host::writeChromeTrace(first, "qv_trace.libqv_axelera_sim", streamed);
    // Comparing parsed values ignores white space and the order of keys in an object, but the
    // order of the events in the array must agree.
    EXPECT_EQ(json::parse(streamed.str()), exportText(text));
    EXPECT_EQ(summary.traceLines, 5u);
    // Only A::open counts. The JSON line for X::y also has no later partner, but is not counted as
    // an open slice.
    EXPECT_EQ(summary.openSlices, 1u);
}

TEST(TraceExportTest, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
    // A trace text line keeps the bytes it was recorded with, say a model file's Latin-1 name.
    const std::string text = traceLine(1'000'000, "AA", 2, 0, '-', "Axelera_Runtime::A::note",
                                       "mod\xe8le \xff\xfe.axsim");
    // writeChromeTrace is called directly because exportText goes through dump(), whose default is
    // to throw on such bytes.
    std::istringstream input(text);
    std::ostringstream streamed;
    const TraceExportSummary summary =
        QV::Host::writeChromeTrace(input, "qv_trace.libqv_axelera_sim", streamed);
    EXPECT_EQ(summary.traceLines, 1u);
    // Parsing is itself a check, since the parser rejects text that is not valid UTF-8.
    const json document = json::parse(streamed.str());
    const auto instants = eventsOfPhase(document, "i");
    ASSERT_EQ(instants.size(), 1u);
    // Each of the three bad bytes gives one replacement character. 0xE8 would open a three-byte
    // sequence, but the "l" after it must survive and not be swallowed with it.
    EXPECT_EQ(instants[0].at("args").at("text"), "mod\uFFFDle \uFFFD\uFFFD.axsim");
}

TEST(TraceExportTest, InputWithoutTraceLinesGivesOnlyTheProcessTrack) {
    TraceExportSummary summary;
    const json document = exportText("hello\n\nworld\n", &summary);
    EXPECT_EQ(summary.traceLines, 0u);
    // The blank line counts as skipped too, hence three and not two.
    EXPECT_EQ(summary.skippedLines, 3u);
    ASSERT_EQ(document.at("traceEvents").size(), 1u);
    EXPECT_EQ(document.at("traceEvents")[0].at("name"), "process_name");
    EXPECT_EQ(document.at("traceEvents")[0].at("args").at("name"), "qv_trace.libqv_axelera_sim");
}

// One frame's road as a traced run records it (times in microseconds from 1 s): the host
// submits frames 7 and 8 on thread AA; unit 5's pipeline thread AB names itself; unit 5's
// scheduling thread AC takes task 0 (frame 7) and loads the model on card 1; AB runs it and
// calls back; thread AD takes task 1 (frame 8), fails it and calls back itself. Then a new
// runtime numbers tasks from 0 again: AC and AB handle a new task 0 (frame 9). Last, the
// scheduling thread AE of unit 4 names itself as its loop ends.
std::string oneRoadPerFrame() {
    // Turns an offset in microseconds into a stamp in nanoseconds from 1 s on: at(100) is
    // 1'000'100'000 ns, which the export shows as ts 1'000'100.0.
    const auto at = [](long long microseconds) { return 1'000'000'000LL + microseconds * 1000; };
    // These two scope names are written out here, while the other special trace points use the
    // QV::Host constants. The expected roles and flows below depend on them, so they have to be
    // kept as spelled.
    const char* const unitScope = "Axelera_Runtime::Axelera_DeviceHandler::forwardAsync";
    const char* const pipelineScope =
        "Axelera_Runtime::Axelera_DeviceHandler::forwardAsyncInfernceThread";
    std::string text;
    text += traceLine(at(10), "AA", 2, 0, '/', "Axelera_Runtime::constructor");
    text += traceLine(at(50), "AB", 2, 0, '-', QV::Host::kUnitTracePoint, "unit=5, card=1, core=1");
    text += traceLine(at(60), "AA", 2, 0, '\\', "Axelera_Runtime::constructor", nullptr, 50.0);
    text += traceLine(at(100), "AA", 1, 0, '/', QV::Host::kHostSubmitTracePoint,
                      "job=0, frame=7, submission=0");
    text += traceLine(at(110), "AA", 1, 0, '\\', QV::Host::kHostSubmitTracePoint, nullptr, 10.0);
    text += traceLine(at(120), "AA", 1, 0, '/', QV::Host::kHostSubmitTracePoint,
                      "job=0, frame=8, submission=1");
    text += traceLine(at(125), "AA", 1, 0, '\\', QV::Host::kHostSubmitTracePoint, nullptr, 5.0);
    // Submission lines give job, frame and submission, whereas unit lines give job, frame and
    // task_id. Job and frame are thus what the two have in common, and task_id is what ties the
    // scheduling thread to the pipeline thread. The trailing space is part of the input the
    // exporter must cope with.
    text += traceLine(at(130), "AC", 2, 0, '/', unitScope, "job=0, frame=7, task_id=0 ");
    text += traceLine(at(135), "AC", 2, 1, '/', "Axelera_Runtime::Axelera_DeviceHandler::modelLoad",
                      "model -> [1]");
    text += traceLine(at(140), "AD", 2, 0, '/', unitScope, "job=0, frame=8, task_id=1 ");
    // This callback lies inside AD's own forwardAsync scope, at depth 1, and no pipeline line for
    // task 1 follows. That is how a frame that fails while being scheduled looks in the trace.
    text += traceLine(at(150), "AD", 1, 1, '/', QV::Host::kHostCallbackTracePoint,
                      "job=0, frame=8, submission=1");
    text += traceLine(at(160), "AD", 1, 1, '\\', QV::Host::kHostCallbackTracePoint, nullptr, 10.0);
    text += traceLine(at(180), "AC", 2, 1, '\\',
                      "Axelera_Runtime::Axelera_DeviceHandler::modelLoad", nullptr, 45.0);
    text += traceLine(at(190), "AD", 2, 0, '\\', unitScope, nullptr, 50.0);
    text += traceLine(at(200), "AC", 2, 0, '\\', unitScope, nullptr, 70.0);
    text += traceLine(at(210), "AB", 2, 0, '/', pipelineScope, "job=0, frame=7, task_id=0 ");
    text += traceLine(at(1400), "AB", 1, 1, '/', QV::Host::kHostCallbackTracePoint,
                      "job=0, frame=7, submission=0");
    text += traceLine(at(1450), "AB", 1, 1, '\\', QV::Host::kHostCallbackTracePoint, nullptr, 50.0);
    text += traceLine(at(1500), "AB", 2, 0, '\\', pipelineScope, nullptr, 1290.0);
    // Task 0 appears a second time, now with frame 9, and without any submission or callback line.
    // Joining by task number alone would append it to frame 7's flow.
    text += traceLine(at(3000), "AC", 2, 0, '/', unitScope, "job=0, frame=9, task_id=0 ");
    text += traceLine(at(3100), "AC", 2, 0, '\\', unitScope, nullptr, 100.0);
    text += traceLine(at(3200), "AB", 2, 0, '/', pipelineScope, "job=0, frame=9, task_id=0 ");
    text += traceLine(at(4400), "AB", 2, 0, '\\', pipelineScope, nullptr, 1200.0);
    // Unit 4's scheduling thread took no task; its loop names it as it ends.
    text += traceLine(at(5000), "AE", 2, 0, '-', QV::Host::kSchedulingUnitTracePoint,
                      "unit=4, card=1, core=0");
    return text;
}

/// Track id of the thread whose track name ends in "[<letters>]".
int tidOfLetters(const std::map<int, std::string>& names, const std::string& letters) {
    // Compares the last letters.size() + 2 characters, so in "host thread 1 [AA]" the text from
    // position 14 on. The size check keeps the start position from wrapping below zero for short
    // names. A track named by bare letters does not match.
    for (const auto& [tid, name] : names) {
        if (name.size() >= letters.size() + 2 &&
            name.substr(name.size() - letters.size() - 2) == "[" + letters + "]") {
            return tid;
        }
    }
    // This failure does not stop the caller. The -1 returned is no track of the document, so a
    // following at() throws instead of reading some other track.
    ADD_FAILURE() << "no track of thread " << letters;
    return -1;
}

// Each of the five threads gets its name in a different way: AA by submitting frames, AB from its
// own unit line, AC through the task it shares with AB, AD from the scheduling scope alone, and AE
// from the line it writes as its loop ends. That last line closes the trace, so no name is final
// before the input has been read to its end.
TEST(TraceExportTimelineTest, TracksAreNamedByWhatTheirThreadIs) {
    const json document = exportText(oneRoadPerFrame());
    trace_checks::expectValidTraceEvents(document);
    const auto names = trackNames(document);
    ASSERT_EQ(names.size(), 5u);
    const std::map<std::string, std::string> expected = {
        {"AA", "host thread 1 [AA]"},
        {"AB", "unit 5 (card 1, core 1) device pipeline [AB]"},
        // Its unit comes from the pipeline thread it handed its task to.
        {"AC", "unit 5 (card 1, core 1) scheduling [AC]"},
        // It handed no task on, so only its role is known.
        {"AD", "scheduling thread [AD]"},
        {"AE", "unit 4 (card 1, core 0) scheduling [AE]"}};
    for (const auto& [letters, name] : expected) {
        EXPECT_EQ(names.at(tidOfLetters(names, letters)), name);
    }
}

// Sort indexes, not track ids or the order of appearance, decide the order in a viewer. AE shows
// up last in the trace but belongs to unit 4, so it must sort before both stages of unit 5. AD,
// whose unit is unknown, goes after them.
TEST(TraceExportTimelineTest, HostThreadsComeFirstAndAUnitsTwoStagesSideBySide) {
    const json document = exportText(oneRoadPerFrame());
    const auto names = trackNames(document);
    std::map<int, int64_t> sortIndex;
    for (const auto& event : eventsOfPhase(document, "M")) {
        if (event.at("name") == "thread_sort_index") {
            sortIndex[event.at("tid").get<int>()] = event.at("args").at("sort_index");
        }
    }
    const int64_t host = sortIndex.at(tidOfLetters(names, "AA"));
    const int64_t scheduling = sortIndex.at(tidOfLetters(names, "AC"));
    const int64_t pipeline = sortIndex.at(tidOfLetters(names, "AB"));
    const int64_t unknownUnit = sortIndex.at(tidOfLetters(names, "AD"));
    const int64_t nextUnit = sortIndex.at(tidOfLetters(names, "AE"));
    EXPECT_LT(host, scheduling);
    EXPECT_EQ(pipeline, scheduling + 1) << "the two stages of one unit are neighbours";
    EXPECT_LT(nextUnit, scheduling) << "units in their order";
    EXPECT_GT(unknownUnit, pipeline);
    // Metadata comes before the events, so a viewer names each track from its first event on.
    const auto& events = document.at("traceEvents");
    // Starting firstEvent at the size and taking the minimum gives the first event that is not
    // metadata, while lastMetadata ends on the last one that is. The first being greater than the
    // second means that the two groups do not mix.
    size_t lastMetadata = 0;
    size_t firstEvent = events.size();
    for (size_t index = 0; index < events.size(); ++index) {
        if (events[index].at("ph") == "M") {
            lastMetadata = index;
        } else {
            firstEvent = std::min(firstEvent, index);
        }
    }
    EXPECT_LT(lastMetadata, firstEvent);
}

TEST(TraceExportTimelineTest, EachFramesSlicesAreLinkedFromSubmissionToCallback) {
    TraceExportSummary summary;
    const json document = exportText(oneRoadPerFrame(), &summary);
    const auto names = trackNames(document);
    // Per flow: (phase, track letters, time stamp in µs after 1 s) in time order.
    std::map<long long, std::vector<std::tuple<std::string, int, double>>> flows;
    std::map<long long, std::set<uint64_t>> tasks;
    for (const auto& event : document.at("traceEvents")) {
        const std::string phase = event.at("ph");
        // The phases are the start, step and finish of a flow; events with the same id make up one
        // chain of arrows.
        if (phase == "s" || phase == "t" || phase == "f") {
            EXPECT_EQ(event.at("bp"), "e") << "bound to the enclosing slice";
            // Taking off the 1 s base gives back the offsets used in oneRoadPerFrame. They are
            // whole microseconds, which doubles of this size hold exactly, so the steps can be
            // compared with == below.
            flows[event.at("id").get<long long>()].emplace_back(
                phase, event.at("tid").get<int>(), event.at("ts").get<double>() - 1'000'000.0);
            // The start on the host thread must carry a task_id too, although the submission line
            // has none; the exporter has to take it from the unit line that picks the frame up.
            tasks[event.at("id").get<long long>()].insert(
                event.at("args").at("task_id").get<uint64_t>());
        }
    }
    const int aa = tidOfLetters(names, "AA");
    const int ab = tidOfLetters(names, "AB");
    const int ac = tidOfLetters(names, "AC");
    const int ad = tidOfLetters(names, "AD");
    using Step = std::tuple<std::string, int, double>;
    // A step sits at the beginning of the slice it is bound to. For frame 7 these are the
    // submission at 100, the scheduling scope at 130, the pipeline scope at 210 and the callback
    // at 1400. Frame 9 has just two slices, so it starts in the scheduling scope and finishes in
    // the pipeline scope.
    const std::vector<std::vector<Step>> expected = {
        // Frame 7: submission, scheduling, pipeline, callback on the pipeline thread.
        {{"s", aa, 100.0}, {"t", ac, 130.0}, {"t", ab, 210.0}, {"f", ab, 1400.0}},
        // Frame 8: failed on the scheduling thread, which calls back itself.
        {{"s", aa, 120.0}, {"t", ad, 140.0}, {"f", ad, 150.0}},
        // Frame 9 of the next runtime reuses task number 0 and has a road of its own.
        {{"s", ac, 3000.0}, {"f", ab, 3200.0}},
    };
    ASSERT_EQ(flows.size(), expected.size());
    // Collects the ids of the flows that matched. The search does not depend on how ids are
    // numbered, and three distinct ids out of three flows show that no flow is left over.
    std::set<long long> ids;
    for (const auto& road : expected) {
        bool found = false;
        for (const auto& [id, steps] : flows) {
            if (steps == road) {
                found = true;
                ids.insert(id);
                EXPECT_EQ(tasks[id].size(), 1u) << "one task per flow";
            }
        }
        EXPECT_TRUE(found) << "no flow starting at " << std::get<2>(road.front());
    }
    EXPECT_EQ(ids.size(), expected.size());
    // Four steps for frame 7, three for frame 8 and two for frame 9.
    EXPECT_EQ(summary.flowEvents, 9u);
}

// Both submissions have job 0 and frame 3, and the unit's line does not say which one it took. The
// callback at 11 must therefore retire submission 0; if it stayed pending, the flow would start at
// 10 instead of 20.
TEST(TraceExportTimelineTest, AFrameCalledBackBeforeAnyUnitTookItStartsNoLaterRoad) {
    const auto at = [](long long microseconds) { return 1'000'000'000LL + microseconds * 1000; };
    std::string text;
    // Submission 0 of frame 3 fails on its way in and is called back on the host thread.
    text += traceLine(at(10), "AA", 1, 0, '/', QV::Host::kHostSubmitTracePoint,
                      "job=0, frame=3, submission=0");
    text += traceLine(at(11), "AA", 1, 1, '/', QV::Host::kHostCallbackTracePoint,
                      "job=0, frame=3, submission=0");
    text += traceLine(at(12), "AA", 1, 1, '\\', QV::Host::kHostCallbackTracePoint, nullptr, 1.0);
    text += traceLine(at(13), "AA", 1, 0, '\\', QV::Host::kHostSubmitTracePoint, nullptr, 3.0);
    // Submission 1 of the same frame number is taken by a unit.
    text += traceLine(at(20), "AA", 1, 0, '/', QV::Host::kHostSubmitTracePoint,
                      "job=0, frame=3, submission=1");
    text += traceLine(at(21), "AA", 1, 0, '\\', QV::Host::kHostSubmitTracePoint, nullptr, 1.0);
    text +=
        traceLine(at(30), "AB", 2, 0, '/', "Axelera_Runtime::Axelera_DeviceHandler::forwardAsync",
                  "job=0, frame=3, task_id=0 ");
    text += traceLine(at(40), "AB", 2, 0, '\\',
                      "Axelera_Runtime::Axelera_DeviceHandler::forwardAsync", nullptr, 10.0);
    const json document = exportText(text);
    // A flow without a finish counts as a fault in this check, so the flow that starts at 20 must
    // also end properly, although this frame has no callback line after the unit took it.
    trace_checks::expectValidTraceEvents(document);
    const auto starts = eventsOfPhase(document, "s");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_DOUBLE_EQ(starts[0].at("ts").get<double>(), 1'000'020.0) << "submission 1 starts it";
}

// On thread AC the first forwardAsync runs from 130 to 200 and modelLoad inside it from 135 to
// 180. The inner scope closes first, so writing slices as they close would put modelLoad at the
// front.
TEST(TraceExportTimelineTest, NestedSlicesComeInTimeOrderOnTheirTrack) {
    // Written at its leave, a parent would follow its children; held back, it comes first.
    const json document = exportText(oneRoadPerFrame());
    const auto names = trackNames(document);
    std::vector<std::string> onSchedulingTrack;
    // The events are taken in document order and not sorted here; sorting them would hide the very
    // thing under test.
    for (const auto& event : eventsOfPhase(document, "X")) {
        if (event.at("tid") == tidOfLetters(names, "AC")) {
            onSchedulingTrack.push_back(event.at("name"));
        }
    }
    const std::vector<std::string> expected = {
        "Axelera_Runtime::Axelera_DeviceHandler::forwardAsync",
        "Axelera_Runtime::Axelera_DeviceHandler::modelLoad",
        "Axelera_Runtime::Axelera_DeviceHandler::forwardAsync"};
    EXPECT_EQ(onSchedulingTrack, expected);
}

// Tests the checker the other tests lean on: if it accepted everything, their calls to it would
// prove nothing.
TEST(TraceExportTimelineTest, FormatChecksCatchBrokenDocuments) {
    // The doubled braces around args make an object. With single braces the JSON library would
    // read the two strings as an array.
    const json name = {
        {"name", "thread_name"}, {"ph", "M"}, {"pid", 1}, {"tid", 1}, {"args", {{"name", "t"}}}};
    const json sort = {{"name", "thread_sort_index"},
                       {"ph", "M"},
                       {"pid", 1},
                       {"tid", 1},
                       {"args", {{"sort_index", 1}}}};
    const auto slice = [](double ts, double dur) {
        return json{{"name", "a"}, {"ph", "X"}, {"pid", 1}, {"tid", 1}, {"ts", ts}, {"dur", dur}};
    };
    const auto flow = [](const char* phase, double ts) {
        return json{{"name", "frame"}, {"cat", "frame"}, {"ph", phase}, {"id", 1},
                    {"pid", 1},        {"tid", 1},       {"ts", ts},    {"bp", "e"}};
    };
    // Each document has a single fault and is otherwise valid, with `message` being a part of the
    // failure text that names it. The case of the flow outside slices, for example, has a slice
    // from 0 to 1 with its start inside at 0 and its finish outside at 5.
    const struct {
        const char* fault;
        json events;
        const char* message;
    } cases[] = {
        {"flow without finish", {name, sort, slice(0, 10), flow("s", 0)}, "flow 1"},
        {"time goes back", {name, sort, slice(5, 1), slice(0, 1)}, "time goes back"},
        {"unnamed track", {sort, slice(0, 1)}, "thread_name"},
        {"flow outside slices",
         {name, sort, slice(0, 1), flow("s", 0), flow("f", 5)},
         "outside every slice"},
        {"unknown phase",
         {name, sort, {{"name", "a"}, {"ph", "Q"}, {"pid", 1}, {"tid", 1}, {"ts", 0}}},
         "\"ph\":\"Q\""},
    };
    for (const auto& broken : cases) {
        SCOPED_TRACE(broken.fault);
        const json document = {{"traceEvents", broken.events}};
        // This macro wants exactly one non-fatal failure containing the message, so a checker that
        // reported one fault twice would fail here as well.
        EXPECT_NONFATAL_FAILURE(trace_checks::expectValidTraceEvents(document), broken.message);
    }
    // The counterpart to the cases above: the same building blocks put together correctly, with
    // both flow events inside the slice from 0 to 10, must raise no failure.
    trace_checks::expectValidTraceEvents(
        {{"traceEvents", {name, sort, slice(0, 10), flow("s", 0), flow("f", 5)}}});
}

TEST(TraceExportTimelineTest, InputThatCannotBeReadTwiceIsRefused) {
    std::istringstream input(traceLine(1'000'000, "AA", 2, 0, '-', "Axelera_Runtime::A::b"));
    // With badbit set, reads and seeks on the stream fail although its text is intact. The export
    // must throw then, rather than return a document that looks like the one for an input without
    // trace lines.
    input.setstate(std::ios::badbit);
    EXPECT_THROW(exportChromeTrace(input, "p"), std::runtime_error);
}

}  // namespace
