// The qvrun command line: help, version, option errors, and the trace commands end to end.

#include "qvrun_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using QV::HostTest::fileText;
using QV::HostTest::runQvrun;
namespace fs = std::filesystem;

// Runs the qvrun program with various arguments and checks its exit code, standard output and
// standard error. Errors are compared as whole texts, while help and trace listings are searched
// for the parts that matter. The exit code tells the kinds of failure apart: 2 for a wrong command
// line, 1 for a command that started and failed. Tables of wrong command lines feed one
// parameterised test. The trace tests plant their own files under HOME, run qvrun on them and read
// back what it wrote, so the order of steps inside each of them counts.
const std::vector<const char*> kSubcommands = {"devices", "run", "bench", "trace", "trace-export"};
// Must name the same commands in the same order as kSubcommands: it is part of the message
// expected for an unknown subcommand, which is compared character for character.
const std::string kSubcommandList = "devices, run, bench, trace, trace-export";

// Counts line ends, so a last line without its newline is not counted. A message of one line
// therefore has to end in a newline to give 1.
size_t lineCount(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(QvrunCliTest, VersionIsTheProjectVersion) {
    const auto result = runQvrun({"--version"});
    EXPECT_EQ(result.exitCode, 0);
    // The version macro is joined to the texts around it by the preprocessor's rules for adjacent
    // literals, so it has to be defined as a quoted string.
    EXPECT_EQ(result.out, "qvrun " QV_PROJECT_VERSION "\n");
    EXPECT_EQ(result.err, "");
}

// The parameter is a subcommand's name, taken from kSubcommands; a command added to that list gets
// its help checked without further code.
class QvrunHelpTest : public ::testing::TestWithParam<const char*> {};

TEST_P(QvrunHelpTest, EverySubcommandHasHelp) {
    const auto result = runQvrun({GetParam(), "--help"});
    EXPECT_EQ(result.exitCode, 0);
    // Searched for and not compared, because the rest of the help text may change freely. The
    // whole output is shown if the usage line is absent.
    EXPECT_NE(result.out.find(std::string("Usage: qvrun ") + GetParam()), std::string::npos)
        << result.out;
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Subcommands, QvrunHelpTest, ::testing::ValuesIn(kSubcommands),
                         [](const auto& caseInfo) {
                             // gtest accepts letters, digits and underscores in a test name, so
                             // "trace-export" has to become "trace_export"; with the hyphen the
                             // test program would stop at registration.
                             std::string name = caseInfo.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(QvrunCliTest, TopLevelHelpListsTheSubcommands) {
    const auto result = runQvrun({"--help"});
    EXPECT_EQ(result.exitCode, 0);
    for (const char* name : kSubcommands) {
        EXPECT_NE(result.out.find(name), std::string::npos) << name;
    }
}

// One wrong command line and what qvrun must answer. `arguments` leaves out the program name.
// `title` becomes the end of the gtest name, so it must be letters, digits or underscores and
// differ from the other titles in the same table.
struct OptionErrorCase {
    const char* title;
    std::vector<std::string> arguments;
    int exitCode;
    std::string message;  // the whole of standard error
};

// Lets gtest show the title in its messages. It must stay in the namespace of OptionErrorCase to
// be found.
void PrintTo(const OptionErrorCase& testCase, std::ostream* out) {
    *out << testCase.title;
}

// Shared by the three tables below. Each has its own prefix (Cases, PluginCommands,
// SeveralModels), so a title needs to be unique within its table and not across them.
class QvrunOptionErrorTest : public ::testing::TestWithParam<OptionErrorCase> {};

TEST_P(QvrunOptionErrorTest, OneLineOnStandardErrorAndNonZeroExit) {
    const auto result = runQvrun(GetParam().arguments);
    EXPECT_EQ(result.exitCode, GetParam().exitCode);
    EXPECT_EQ(result.err, GetParam().message);
    // The comparison above would accept two lines if a table entry expected two; this holds the
    // entries themselves to one line.
    EXPECT_EQ(lineCount(result.err), 1u);
    // Someone who pipes the output into another program must not get error text there.
    EXPECT_EQ(result.out, "");
}

// Errors of the top level and of the trace commands. The hint at the end differs by kind: an
// unknown option points to the help of the subcommand it was given to, as in "qvrun trace --help",
// whereas a bad value or a missing argument points to "qvrun --help". For groups, a name one
// letter off, such as Axelera_Runtme, brings a suggestion, while Foo resembles nothing and brings
// the name of the plug-in's group.
INSTANTIATE_TEST_SUITE_P(
    Cases, QvrunOptionErrorTest,
    ::testing::Values(
        OptionErrorCase{
            "NoSubcommand", {}, 2, "qvrun: A subcommand is required (see qvrun --help)\n"},
        OptionErrorCase{"UnknownSubcommand",
                        {"fly"},
                        2,
                        "qvrun: unknown subcommand 'fly' (one of " + kSubcommandList + ")\n"},
        OptionErrorCase{"UnknownOption",
                        {"trace", "--bogus"},
                        2,
                        "qvrun: unknown option '--bogus' (see qvrun trace --help)\n"},
        OptionErrorCase{"UnknownTopLevelOption",
                        {"--bogus", "run"},
                        2,
                        "qvrun: unknown option '--bogus' (see qvrun --help)\n"},
        OptionErrorCase{"BadSwitchValue",
                        {"trace", "--statistics", "maybe"},
                        2,
                        "qvrun: --statistics: maybe not in {on,off} (see qvrun --help)\n"},
        OptionErrorCase{"BadLevel",
                        {"trace", "--level", "Axelera_Runtime=loud"},
                        2,
                        "qvrun: invalid trace level 'loud' (None, Basic, Detailed or Full) (see "
                        "qvrun --help)\n"},
        OptionErrorCase{"BadBareLevel",
                        {"trace", "--level", "Bogus"},
                        2,
                        "qvrun: invalid trace level 'Bogus' (None, Basic, Detailed or Full) (see "
                        "qvrun --help)\n"},
        OptionErrorCase{"BadGroup",
                        {"trace", "--level", "__TraceToStdout=Full"},
                        2,
                        "qvrun: invalid trace group name '__TraceToStdout' (see qvrun --help)\n"},
        // A line for a group no plug-in registers would do nothing.
        OptionErrorCase{"UnknownGroup",
                        {"trace", "--level", "Foo=Full"},
                        2,
                        "qvrun: unknown trace group 'Foo' (the plug-in's group is "
                        "Axelera_Runtime) (see qvrun --help)\n"},
        OptionErrorCase{"MisspeltGroup",
                        {"trace", "--level", "Axelera_Runtme=Full"},
                        2,
                        "qvrun: unknown trace group 'Axelera_Runtme' (did you mean "
                        "'Axelera_Runtime'?) (see qvrun --help)\n"},
        OptionErrorCase{"ExportWithoutFile",
                        {"trace-export"},
                        2,
                        "qvrun: FILE is required (see qvrun --help)\n"},
        OptionErrorCase{"ExportOfMissingFile",
                        {"trace-export", "/nonexistent/trace.txt"},
                        2,
                        "qvrun: FILE: File does not exist: /nonexistent/trace.txt (see qvrun "
                        "--help)\n"}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.title); });

// Errors of the commands that work with a plug-in. /dev/null serves as the model because it
// exists: it gets past the check that refuses /nonexistent/model.axsim, so the option under test
// is what fails. Values in a list are checked one by one: in "100,2e7" the 100 is fine and the
// message names 20000000. Ranges are written first..last with an optional :step, so "8..2" runs
// backwards and "100..200:0" would not advance. A suggestion appears for a near miss like --modle
// and is left out for --colour.
INSTANTIATE_TEST_SUITE_P(
    PluginCommands, QvrunOptionErrorTest,
    ::testing::Values(
        OptionErrorCase{
            "RunWithoutModel", {"run"}, 2, "qvrun: --model is required (see qvrun --help)\n"},
        // A misspelt option is named first, whatever the parser met before it, with the option
        // it most likely means.
        OptionErrorCase{"RunWithMisspeltModel",
                        {"run", "--modle", "m.axsim"},
                        2,
                        "qvrun: unknown option '--modle' (did you mean '--model'?) (see qvrun run "
                        "--help)\n"},
        OptionErrorCase{"RunWithSingularFrames",
                        {"run", "-m", "/dev/null", "--frame", "5"},
                        2,
                        "qvrun: unknown option '--frame' (did you mean '--frames'?) (see qvrun "
                        "run --help)\n"},
        OptionErrorCase{"BenchWithTheStartOfAnOption",
                        {"bench", "-m", "/dev/null", "--vendor=x.so"},
                        2,
                        "qvrun: unknown option '--vendor' (did you mean '--vendor-library'?) (see "
                        "qvrun bench --help)\n"},
        OptionErrorCase{"RunWithUnknownShortOption",
                        {"run", "-m", "/dev/null", "-x"},
                        2,
                        "qvrun: unknown option '-x' (see qvrun run --help)\n"},
        OptionErrorCase{"DevicesWithNothingNear",
                        {"devices", "--colour"},
                        2,
                        "qvrun: unknown option '--colour' (see qvrun devices --help)\n"},
        OptionErrorCase{"RunWithMissingModel",
                        {"run", "--model", "/nonexistent/model.axsim"},
                        2,
                        "qvrun: --model: File does not exist: /nonexistent/model.axsim (see "
                        "qvrun --help)\n"},
        OptionErrorCase{"RunWithZeroThreads",
                        {"run", "-m", "/dev/null", "--threads", "0"},
                        2,
                        "qvrun: --threads: Value 0 not in range 1 to 256 (see qvrun --help)\n"},
        OptionErrorCase{"RunWithBadFit",
                        {"run", "-m", "/dev/null", "--fit", "stretch"},
                        2,
                        "qvrun: --fit: stretch not in {resize,nearest,crop} (see qvrun "
                        "--help)\n"},
        OptionErrorCase{"BenchWithBadFraction",
                        {"bench", "-m", "/dev/null", "--latency-at", "0.5,2"},
                        2,
                        "qvrun: --latency-at: Value 2 not in range 0 to 1 (see qvrun --help)\n"},
        OptionErrorCase{"RunWithTooShortAStall",
                        {"run", "-m", "/dev/null", "--stall-timeout", "0.05"},
                        2,
                        "qvrun: --stall-timeout: Value 0.05 not in range 0.1 to 86400 (see qvrun "
                        "--help)\n"},
        OptionErrorCase{"RunWithZeroDuration",
                        {"run", "-m", "/dev/null", "--duration", "0"},
                        2,
                        "qvrun: --duration: Value 0 not in range 0.001 to 86400 (see qvrun "
                        "--help)\n"},
        OptionErrorCase{"RunWithBadWarmup",
                        {"run", "-m", "/dev/null", "--warmup", "2m"},
                        2,
                        "qvrun: --warmup: '2m' is not a number (see qvrun --help)\n"},
        OptionErrorCase{"RunWithFractionalWarmupFrames",
                        {"run", "-m", "/dev/null", "--warmup", "2.5"},
                        2,
                        "qvrun: --warmup: '2.5' is neither frames (a whole number) nor seconds (a "
                        "number and s, at most 86400) (see qvrun --help)\n"},
        OptionErrorCase{"RunWithWordForInFlight",
                        {"run", "-m", "/dev/null", "--in-flight", "many"},
                        2,
                        "qvrun: --in-flight: 'many' is not a number (see qvrun --help)\n"},
        OptionErrorCase{"RunWithListOfInFlight",
                        {"run", "-m", "/dev/null", "--in-flight", "1,2"},
                        2,
                        "qvrun: lists of --in-flight, --rate or --cards values are for qvrun bench "
                        "(see qvrun --help)\n"},
        OptionErrorCase{"BenchWithRateOverTheTop",
                        {"bench", "-m", "/dev/null", "--rate", "100,2e7"},
                        2,
                        "qvrun: --rate: Value 20000000 not in range 0 to 10000000 (see qvrun "
                        "--help)\n"},
        OptionErrorCase{"BenchWithBackwardRange",
                        {"bench", "-m", "/dev/null", "--in-flight", "8..2"},
                        2,
                        "qvrun: --in-flight: range 8..2 runs backwards (see qvrun --help)\n"},
        OptionErrorCase{
            "BenchWithZeroStep",
            {"bench", "-m", "/dev/null", "--rate", "100..200:0"},
            2,
            "qvrun: --rate: range 100..200:0 needs a step above 0 (see qvrun --help)\n"},
        OptionErrorCase{"BenchWithNoCards",
                        {"bench", "-m", "/dev/null", "--cards", "0"},
                        2,
                        "qvrun: --cards: Value 0 not in range 1 to 64 (see qvrun --help)\n"},
        OptionErrorCase{"BenchWithHalfACard",
                        {"bench", "-m", "/dev/null", "--cards", "1.5"},
                        2,
                        "qvrun: --cards: 1.5 is not a whole number (see qvrun --help)\n"},
        OptionErrorCase{"BenchWithTwoSweeps",
                        {"bench", "-m", "/dev/null", "--cards", "1,2", "--in-flight", "1..4"},
                        2,
                        "qvrun: a sweep of --cards cannot be combined with one of --in-flight or "
                        "--rate (see qvrun --help)\n"}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.title); });

// Options that name several models: counts that do not match the models, values that are not
// understood, and options that go with one model only.
INSTANTIATE_TEST_SUITE_P(
    SeveralModels, QvrunOptionErrorTest,
    ::testing::Values(
        OptionErrorCase{"MixOfOneModel",
                        {"bench", "-m", "/dev/null", "--mix", "3:1"},
                        2,
                        "qvrun: --mix: '3:1' gives 2 values for 1 model (one each) (see qvrun "
                        "--help)\n"},
        OptionErrorCase{"MixWithAZeroShare",
                        {"bench", "-m", "/dev/null", "-m", "/dev/null", "--mix", "1:0"},
                        2,
                        "qvrun: --mix: '1:0' needs whole numbers from 1 to 1000 between colons "
                        "(see qvrun --help)\n"},
        OptionErrorCase{"MixThatIsNoNumber",
                        {"bench", "-m", "/dev/null", "-m", "/dev/null", "--mix", "1:1,3:x"},
                        2,
                        "qvrun: --mix: '3:x' needs whole numbers from 1 to 1000 between colons "
                        "(see qvrun --help)\n"},
        OptionErrorCase{"ThreeMasksForTwoModels",
                        {"bench", "-m", "/dev/null", "-m", "/dev/null", "--device-mask", "1:2:4"},
                        2,
                        "qvrun: --device-mask: '1:2:4' gives 3 values for 2 models (one for "
                        "all, or one each) (see qvrun --help)\n"},
        OptionErrorCase{"EagerBatchSizeOfNothing",
                        {"bench", "-m", "/dev/null", "-m", "/dev/null", "--eager-batch-size", "8:"},
                        2,
                        "qvrun: --eager-batch-size: '8:' needs whole numbers from 0 to 1000000 "
                        "between colons (see qvrun --help)\n"},
        OptionErrorCase{"PartitionOtherThanAuto",
                        {"bench", "-m", "/dev/null", "--partition", "even"},
                        2,
                        "qvrun: --partition: even not in {auto} (see qvrun --help)\n"},
        OptionErrorCase{"LoadTimeScaleWithoutCards",
                        {"bench", "-m", "/dev/null", "--load-time-scale", "0"},
                        2,
                        "qvrun: --load-time-scale sets the simulator's configuration for "
                        "--cards; give --cards too (see qvrun --help)\n"},
        OptionErrorCase{"SeveralModelsOnSeveralCardCounts",
                        {"bench", "-m", "/dev/null", "-m", "/dev/null", "--cards", "1,2"},
                        2,
                        "qvrun: several models are measured on one card count: give one --cards "
                        "(see qvrun --help)\n"},
        OptionErrorCase{"SeveralModelsSweepingRates",
                        {"bench", "-m", "/dev/null", "-m", "/dev/null", "--rate", "100,200"},
                        2,
                        "qvrun: sweeps of --in-flight and --rate are for one model; several "
                        "models run as fast as one --in-flight window allows (see qvrun "
                        "--help)\n"},
        OptionErrorCase{"SeveralModelsTraced",
                        {"bench", "-m", "/dev/null", "-m", "/dev/null", "--trace", "t.json"},
                        2,
                        "qvrun: --trace is for one model: with several, the plug-in's trace "
                        "points are taken to count the model loads (see qvrun --help)\n"}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.title); });

TEST(QvrunCliTest, CardsAreRefusedForTheDevicePlugin) {
    // "hw" selects the plug-in for real cards, while --cards configures the simulator, so the
    // combination is refused as a wrong command line, with exit code 2.
    const auto result = runQvrun({"bench", "-m", "/dev/null", "--plugin", "hw", "--cards", "2"});
    EXPECT_EQ(result.exitCode, 2);
    // The message names the plug-in's full path, which is derived here from where qvrun lies.
    // Taking the parent twice drops the file name and then its directory: /a/bin/qvrun becomes /a,
    // and the plug-in is /a/lib/libqv_axelera.so.
    const std::string plugin =
        (std::filesystem::path(QVRUN_PATH).parent_path().parent_path() / "lib" / "libqv_axelera.so")
            .string();
    EXPECT_EQ(result.err, "qvrun: --cards sets the simulator's cards; " + plugin +
                              " drives real cards (use --plugin sim) (see qvrun --help)\n");
}

TEST(QvrunCliTest, HelpTellsTheRunLengthWarmUpAndSweepOptions) {
    const auto run = runQvrun({"run", "--help"});
    const auto bench = runQvrun({"bench", "--help"});
    // These must appear in the help of both commands, as run and bench share them. 'unlimited' is
    // a value and not an option, searched for with its quotes.
    for (const char* option : {"--duration", "--warmup", "--report", "--verbose", "--cards",
                               "--in-flight", "--rate", "'unlimited'"}) {
        EXPECT_NE(run.out.find(option), std::string::npos) << option;
        EXPECT_NE(bench.out.find(option), std::string::npos) << option;
    }
    // The doubling range is a sweep, so it belongs in bench's help.
    EXPECT_NE(bench.out.find("1..64 doubles"), std::string::npos) << bench.out;
    // run refuses lists of values (see RunWithListOfInFlight), so its help must not offer the
    // notation.
    EXPECT_EQ(run.out.find("1..64 doubles"), std::string::npos);
    // Ranges as a person writes them.
    EXPECT_NE(run.out.find("[1 to 256]"), std::string::npos) << run.out;
    EXPECT_NE(bench.out.find("[0 to 1]"), std::string::npos) << bench.out;
}

// Goes through the life of the configuration in order: no file yet, a file with one foreign group,
// a change made by qvrun, and finally a folder that also holds a trace and a log. The first step
// relies on HOME having no qv_trace.ini, so these steps cannot be swapped.
TEST(QvrunCliTest, TraceSetsAndShowsTheUsersConfiguration) {
    const fs::path traces = fs::path(std::getenv("HOME")) / ".local/share/Quorvex/traces";
    auto result = runQvrun({"trace"});
    // Stops the test here on failure, with standard error as the explanation, since the checks
    // that follow would say nothing useful.
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("Trace configuration: " + (traces / "qv_trace.ini").string()),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("(no such file: every group is None and every switch off)"),
              std::string::npos);

    // A group the file names already may be set (another plug-in's, say); letter case of the
    // level does not matter.
    fs::create_directories(traces);
    // The stream is a temporary that is destroyed at the end of this statement, which writes and
    // closes the file before qvrun is started. Naming Extra here is what makes it a known group;
    // otherwise --level Extra would be refused, as Foo is in the table above.
    std::ofstream(traces / "qv_trace.ini") << "Extra = None\n";
    // Gives --level twice, once per group, and sets three switches, one of them to off, so that
    // both written values are covered.
    result = runQvrun({"trace", "--level", "Detailed", "--level", "Extra=full", "--statistics",
                       "on", "--stdout", "on", "--immediate-flush", "off"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The newline put in front lets the first line of the file match as well, since each expected
    // line below starts with "\n". Starting and ending with a newline makes the search match whole
    // lines.
    const std::string content = "\n" + fileText(traces / "qv_trace.ini");
    // The file is written in its own form: "full" is stored as Full, and the switches on and off
    // are stored as yes and no.
    for (const char* line :
         {"\nAxelera_Runtime = Detailed\n", "\nExtra = Full\n", "\n__TraceStatisticsEnable = yes\n",
          "\n__TraceToStdout = yes\n", "\n__TraceImmediateFlush = no\n"}) {
        EXPECT_NE(content.find(line), std::string::npos) << line << " missing in\n" << content;
    }
    EXPECT_NE(result.out.find("  Axelera_Runtime                  = Detailed\n"), std::string::npos)
        << result.out;
    // The listing shows the switch as on, the word the command line takes, although the file says
    // yes. The padding belongs to the expected text, so the column width is checked too.
    EXPECT_NE(result.out.find("  __TraceToStdout                  = on\n"), std::string::npos);
    EXPECT_NE(result.out.find("Saved; the change takes effect when a plug-in is next loaded."),
              std::string::npos);

    // The contents matter for their length: "trace" is 5 bytes and "log" is 3, the sizes expected
    // in the listing below.
    std::ofstream(traces / "qv_trace.libqv_axelera_sim.txt") << "trace";
    std::ofstream(traces / "qv_log.libqv_axelera_sim.txt") << "log";
    result = runQvrun({"trace"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The bracket after the size is left open in the expected text, so whatever follows the byte
    // count is not checked.
    EXPECT_NE(result.out.find("  trace file: " +
                              (traces / "qv_trace.libqv_axelera_sim.txt").string() + " (5 bytes"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("  log file:   " +
                              (traces / "qv_log.libqv_axelera_sim.txt").string() + " (3 bytes"),
              std::string::npos);
}

TEST(QvrunCliTest, TraceExportWritesBesideTheInputOrToStdout) {
    const fs::path home(std::getenv("HOME"));
    const fs::path input = home / "qv_trace.libqv_axelera_sim.txt";
    std::ofstream(input)
        << "[     1.000100.0 :       0.0] AA [2] / Axelera_Runtime::initialize\n"
        << "[     1.000110.0 :      10.0] AB [2] - Axelera_Runtime::note: hi\n"
        << "[     1.000350.0 :     250.0] AA [2] \\ Axelera_Runtime::initialize  <-- 250.0 usec\n";

    auto result = runQvrun({"trace-export", input.string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Without -o the output goes beside the input with .txt replaced by .json. The dot inside the
    // name stays, so only the last extension changes.
    const fs::path output = home / "qv_trace.libqv_axelera_sim.json";
    EXPECT_EQ(result.out, "Wrote " + output.string() +
                              ": 2 threads, 1 slice, 1 instant (open it in ui.perfetto.dev or "
                              "chrome://tracing)\n");
    // Parsing throws on malformed JSON, which fails the test, so this line also checks that the
    // file is a complete document.
    const auto document = nlohmann::json::parse(fileText(output));
    // One event for the process, 2 * 2 = 4 for the names and sort positions of the threads, one
    // slice and one instant make 7.
    EXPECT_EQ(document.at("traceEvents").size(), 7u);  // process, 2 x (name, sort), X, i

    // With "-" as the output, the document goes to standard output. The "Wrote ..." line must then
    // be absent, because the parser below rejects text before or after the document.
    result = runQvrun({"trace-export", input.string(), "-o", "-"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Compares parsed values, so spacing and line breaks may differ between the two outputs.
    EXPECT_EQ(nlohmann::json::parse(result.out), document);

    // The long form --output with a path of its own must lead to the same document as the default
    // name.
    const fs::path chosen = home / "chosen.json";
    result = runQvrun({"trace-export", input.string(), "--output", chosen.string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(nlohmann::json::parse(fileText(chosen)), document);
}

TEST(QvrunCliTest, TraceExportOfAFileWithoutTraceLinesFails) {
    const fs::path input = fs::path(std::getenv("HOME")) / "notes.txt";
    std::ofstream(input) << "nothing to see\n";
    const auto result = runQvrun({"trace-export", input.string()});
    // The command line was correct and the file could be read, so this is a failed command, 1, and
    // not a usage error, 2.
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "qvrun: " + input.string() + ": no trace lines found\n");
    // Standard output gets the whole document or nothing, never the start of one.
    const auto toStdout = runQvrun({"trace-export", input.string(), "-o", "-"});
    EXPECT_EQ(toStdout.exitCode, 1);
    EXPECT_EQ(toStdout.err, "qvrun: " + input.string() + ": no trace lines found\n");
    EXPECT_EQ(toStdout.out, "");

    const fs::path trace = fs::path(std::getenv("HOME")) / "qv_trace.x.txt";
    // A line that can be exported, so that the failure below comes from the output path and not
    // from the input.
    std::ofstream(trace) << "[     1.000100.0 :       0.0] AA [2] / Axelera_Runtime::initialize\n";
    // The folder /x is expected not to exist, which makes opening the output fail; the message
    // ends with the system's own reason.
    const auto unwritable = runQvrun({"trace-export", trace.string(), "-o", "/x/y"});
    EXPECT_EQ(unwritable.exitCode, 1);
    EXPECT_EQ(unwritable.err, "qvrun: cannot write /x/y: No such file or directory\n");
}

// Only run and bench run frames; the other commands say their own exit statuses.
TEST(QvrunCliTest, EachCommandsHelpEndsWithItsOwnExitStatuses) {
    // Tells the two kinds of command apart: run and bench must mention this status, while the
    // other three must not, as they have no frames to interrupt.
    const std::string frames = "130 interrupted by Ctrl-C";
    const std::string plain =
        "Exit status: 0 done, 1 failed, 2 the command line is wrong. Errors are one line on "
        "standard error.\n";
    for (const char* command : {"run", "bench"}) {
        const auto result = runQvrun({command, "--help"});
        EXPECT_NE(result.out.find(frames), std::string::npos) << command << "\n" << result.out;
    }
    for (const char* command : {"devices", "trace", "trace-export"}) {
        const auto result = runQvrun({command, "--help"});
        EXPECT_EQ(result.out.find(frames), std::string::npos) << command << "\n" << result.out;
        // Guards the subtraction below. With help shorter than `plain`, the unsigned difference
        // would wrap to a huge position and substr would throw, hiding which command was at fault.
        ASSERT_GE(result.out.size(), plain.size()) << command;
        // Compares the tail of the help, so the statuses must be the very last text, including the
        // final newline.
        EXPECT_EQ(result.out.substr(result.out.size() - plain.size()), plain) << command;
    }
}

}  // namespace
