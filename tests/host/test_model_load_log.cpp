// Model loads read back from the plug-in's trace lines: which unit loaded what, when, and for how
// long, in lines written the way the tracing facility writes them.

#include "qv_model_load_log.h"

#include "axelera_trace_names.h"
#include "qv_trace_line.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using QV::Host::ModelLoadLog;
using QV::Host::UnitLoads;
using QVTrace::TraceLineKind;

constexpr double kSecondUs = 1e6;

/// The facility's line for a record of thread `thread` at `seconds`.
std::string traceLine(TraceLineKind kind, const char* thread, double seconds, const char* name,
                      const char* text = nullptr, double durationMs = 0.0) {
    QVTrace::TraceLineRecord record{};
    record.kind = kind;
    record.timestamp = static_cast<int64_t>(seconds * 1e9);
    record.thread = thread;
    record.level = 2;
    record.depth = 0;
    record.name = name;
    record.text = text;
    record.duration = static_cast<int64_t>(durationMs * 1e6);
    char buffer[QVTrace::traceLineBufferSize];
    return std::string(buffer, QVTrace::formatTraceLine(record, buffer));
}

/// A load scope of `thread` entered at `seconds` and lasting `durationMs`.
std::vector<std::string> load(const char* thread, double seconds, const char* text,
                              double durationMs) {
    return {traceLine(TraceLineKind::Enter, thread, seconds, kAxeleraModelLoadScope, text),
            traceLine(TraceLineKind::Leave, thread, seconds + durationMs / 1000.0,
                      kAxeleraModelLoadScope, nullptr, durationMs)};
}

std::string unitMessage(const char* thread, double seconds, const char* text) {
    return traceLine(TraceLineKind::Message, thread, seconds, kAxeleraSchedulingUnitMessage, text);
}

class ModelLoadLogTest : public ::testing::Test {
  protected:
    void add(const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
            log.addLine(line);
        }
    }

    ModelLoadLog log;
};

TEST_F(ModelLoadLogTest, LoadsCountPerUnitInTheirStretchOfTime) {
    add(load("AC", 10.0, "classifier -> [1]", 30.0));
    add(load("AD", 15.0, "detector -> [1]", 40.0));
    add(load("AC", 20.0, "detector -> [1]", 45.5));
    add(load("AE", 12.0, "detector -> [0]", 40.0));  // a thread that never names its unit
    // A load still open when the records end is not a load that happened.
    log.addLine(traceLine(TraceLineKind::Enter, "AD", 25.0, kAxeleraModelLoadScope, "x -> [1]"));
    // Other trace points and other lines say nothing about loads.
    log.addLine(traceLine(TraceLineKind::Enter, "AC", 21.0, kAxeleraSchedulingScope, "job=0"));
    log.addLine("Quorvex trace file, written Tue");
    log.addLine("");
    EXPECT_FALSE(log.unitsKnown());
    add({unitMessage("AC", 30.0, "unit=5, card=1, core=1"),
         unitMessage("AD", 30.0, "unit=6, card=1, core=2"),
         unitMessage("AF", 30.0, "unit=7, card=1, core=3")});
    ASSERT_TRUE(log.unitsKnown());

    const std::vector<UnitLoads> all = log.unitLoads(0.0, 100 * kSecondUs);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].unit, 5);
    EXPECT_EQ(all[0].card, 1u);
    EXPECT_EQ(all[0].loads, 2u);
    EXPECT_NEAR(all[0].loadMs, 75.5, 1e-6);
    EXPECT_EQ(all[0].models, (std::map<std::string, uint64_t>{{"classifier", 1}, {"detector", 1}}));
    EXPECT_EQ(all[1].unit, 6);
    EXPECT_EQ(all[1].loads, 1u);
    EXPECT_NEAR(all[1].loadMs, 40.0, 1e-6);
    EXPECT_EQ(all[2].unit, 7);
    EXPECT_EQ(all[2].loads, 0u);
    EXPECT_EQ(log.unattributedLoads(0.0, 100 * kSecondUs), 1u);

    // A load belongs to the stretch its scope was entered in: [from, to).
    const std::vector<UnitLoads> middle = log.unitLoads(11 * kSecondUs, 20 * kSecondUs);
    ASSERT_EQ(middle.size(), 3u);
    EXPECT_EQ(middle[0].loads, 0u);
    EXPECT_EQ(middle[1].loads, 1u);
    EXPECT_EQ(log.unattributedLoads(11 * kSecondUs, 20 * kSecondUs), 1u);
    EXPECT_EQ(log.unattributedLoads(12.5 * kSecondUs, 20 * kSecondUs), 0u);
    EXPECT_EQ(log.unitLoads(20 * kSecondUs, 21 * kSecondUs)[0].loads, 1u);
}

TEST_F(ModelLoadLogTest, TheStreamHandsOverLinesHoweverTheyAreWritten) {
    std::string text;
    for (const std::string& line : load("AC", 10.0, "classifier -> [0]", 30.0)) {
        text += line + "\n";
    }
    text += unitMessage("AC", 11.0, "unit=2, card=0, core=2") + "\n";
    // In pieces that split lines, one character, then the rest.
    std::ostream& stream = log.stream();
    stream.write(text.data(), 7);
    stream.put(text[7]);
    stream << text.substr(8, 50);
    stream << text.substr(58);
    const std::vector<UnitLoads> units = log.unitLoads(0.0, 100 * kSecondUs);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].unit, 2);
    EXPECT_EQ(units[0].loads, 1u);
    EXPECT_NEAR(units[0].loadMs, 30.0, 1e-6);
}

TEST_F(ModelLoadLogTest, AUnitMessageWithAnotherTextNamesNoUnit) {
    add(load("AC", 10.0, "classifier -> [0]", 30.0));
    add({unitMessage("AC", 11.0, "unit=-1, card=0, core=0"),
         unitMessage("AC", 11.0, "core two of card zero")});
    EXPECT_FALSE(log.unitsKnown());
    EXPECT_EQ(log.unattributedLoads(0.0, 100 * kSecondUs), 1u);
}

}  // namespace
