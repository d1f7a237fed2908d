// qvrun end to end through the simulator plug-in on simulated cards: devices, a run with its
// report, injected faults, Ctrl-C, and a trace of the run exported as a timeline.

#include "qv_image_input.h"
#include "qvrun_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using QV::HostTest::fileText;
using QV::HostTest::ProcessResult;
using QV::HostTest::runInterrupted;
using QV::HostTest::runQvrun;
namespace fs = std::filesystem;

// The model's folder also holds manifest.json, so a copy of this one file elsewhere is a model
// without its manifest.
const std::string kClassifier = std::string(QV_MODELS_DIR) + "/resnet50-sim/model.axsim";

/// The facility's letters of a track name: "unit 0 (card 0, core 0) scheduling [AB]" or "AB".
std::string threadLetters(const std::string& trackName) {
    // Searching from the end takes the last bracket pair, and a name without one is returned
    // whole. An empty name stops at the npos test, before back() would be called on it. In "unit 0
    // (card 0, core 0) scheduling [AB]" the blank before the bracket is at 34 and the size is 39,
    // so substr(36, 39 - 34 - 3) gives the two letters.
    const auto open = trackName.rfind(" [");
    return open == std::string::npos || trackName.back() != ']'
               ? trackName
               : trackName.substr(open + 2, trackName.size() - open - 3);
}

// Base of all the tests here. It keeps the simulator's configuration and the copied models under
// HOME, which has to be set because getenv's result goes straight into a path.
class QvrunSimTest : public ::testing::Test {
  protected:
    /// The simulator's configuration for the qvrun processes of this test.
    std::string simulator(const std::string& configuration) {
        const fs::path path = fs::path(std::getenv("HOME")) / "axsim.json";
        // The temporary stream is closed at the end of this statement, so the whole text is on
        // disk before a qvrun process is started. A second call in the same test replaces the
        // first configuration.
        std::ofstream(path) << configuration;
        ::setenv("AXSIM_CONFIG", path.c_str(), 1);
        // The same path goes out in two ways: as this assignment for runQvrun's environment
        // argument, and through setenv above for tests that start qvrun without such an argument.
        return "AXSIM_CONFIG='" + path.string() + "'";
    }
    // The variable belongs to the test process and would otherwise reach the next test run in it.
    // The file axsim.json itself stays in HOME.
    void TearDown() override { ::unsetenv("AXSIM_CONFIG"); }

    /// The sample classifier's model file copied alone into the folder `name` in HOME, without
    /// its manifest; returns the model's path.
    static fs::path classifierWithoutManifest(const std::string& name) {
        // Each test passes a folder name of its own, because a manifest that one test writes
        // beside the model would spoil another that needs it absent.
        const fs::path folder = fs::path(std::getenv("HOME")) / name;
        fs::create_directories(folder);
        // Overwriting is needed because a parameterised test makes the same copy once for "run"
        // and once for "bench", possibly in the same HOME.
        fs::copy_file(kClassifier, folder / "model.axsim", fs::copy_options::overwrite_existing);
        return folder / "model.axsim";
    }
};

TEST_F(QvrunSimTest, DevicesOfTwoCards) {
    // Only the second card sets sdk_version, yet the rows checked below expect 9.9 for both cards.
    const auto environment = simulator(
        R"({"cards": [{"name": "metis-0:1:0"}, {"name": "metis-0:2:0", "sdk_version": "9.9"}]})");
    const auto result = runQvrun({"devices", "--plugin", SIM_PLUGIN_PATH}, environment);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Two cards of four cores give the count of 8. The mask 0x7 is 1 + 2 + 4, hence bits 0, 1 and
    // 2.
    EXPECT_NE(result.out.find("  AXELERA   METIS     8      0x7 (bits 0, 1, 2)\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("  0     metis-0:1:0             9.9\n"), std::string::npos)
        << result.out;
    // Units are numbered through all cards: the first card has 0 to 3, so the second one starts at
    // 4.
    EXPECT_NE(result.out.find("  4     metis-0:2:0             9.9\n"), std::string::npos);
}

TEST_F(QvrunSimTest, RunOfTheSampleClassifier) {
    const auto environment = simulator(R"({"device_time_scale": 0.05})");
    const auto result = runQvrun({"run", "--plugin", SIM_PLUGIN_PATH, "--model", kClassifier,
                                  "--frames", "200", "--threads", "2", "--json"},
                                 environment);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto report = nlohmann::json::parse(result.out);
    EXPECT_EQ(report.at("frames").at("succeeded"), 200);
    EXPECT_EQ(report.at("frames").at("failed"), 0);
    // Every output is the simulator's checksum of the padded input, recomputed by qvrun.
    EXPECT_EQ(report.at("outputs"), nlohmann::json::parse(R"({"checked": 200, "verified": 200})"));
    // The outputs are checksums and not class scores, so a ranking of them must not appear in the
    // report.
    EXPECT_FALSE(report.contains("top_scores"));
    EXPECT_GT(report.at("frames_per_second").get<double>(), 0.0);
    // The model's 1.25 ms per frame times the configured scale of 0.05 makes 0.0625 ms. The report
    // has to give the scaled time, the one this run was simulated with.
    EXPECT_DOUBLE_EQ(report.at("settings").at("device_time_ms").get<double>(), 1.25 * 0.05);
}

// The parameter is the qvrun subcommand, so each TEST_P body below runs once per command and both
// commands must give the same error text.
class QvrunSimProbeTest : public QvrunSimTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(QvrunSimProbeTest, AModelWithoutManifestStopsWithOneLineAndNoFigures) {
    const std::string model = classifierWithoutManifest("unloadable").string();
    const fs::path folder = fs::path(model).parent_path();
    const auto environment = simulator(R"({"device_time_scale": 0.05})");
    const auto result = runQvrun({GetParam(), "--plugin", SIM_PLUGIN_PATH, "--model", model,
                                  "--frames", "50", "--no-progress"},
                                 environment);
    EXPECT_EQ(result.exitCode, 1);
    const std::string expected = "qvrun: model " + model +
                                 " cannot run a frame: [ERROR]File reading failure: Error reading "
                                 "file " +
                                 (folder / "manifest.json").string();
    // Only the beginning is compared, since the text after the manifest's path is left open.
    // substr cuts at the end of a shorter text without throwing, so an empty error output fails
    // the comparison and is printed.
    EXPECT_EQ(result.err.substr(0, expected.size()), expected) << result.err;
    // Exactly one line break means that the plug-in's message was brought onto one line, and the
    // next check keeps source file positions out of it.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.err.find(".cpp: "), std::string::npos) << result.err;
    // A run that could not start must not print result lines, not even with zeros. The words cover
    // the text reports of both commands.
    for (const char* figure : {"Throughput", "frames/s (", "Latency", "Ratio"}) {
        EXPECT_EQ(result.out.find(figure), std::string::npos) << figure << " in\n" << result.out;
    }
}

// The plug-in's report keeps the parser's text as its first message line and names the file on
// the next, as a failed load does.
TEST_P(QvrunSimProbeTest, AManifestThatIsNotJsonIsNamedWithWhereItBreaks) {
    const std::string model = classifierWithoutManifest("broken").string();
    const fs::path folder = fs::path(model).parent_path();
    std::ofstream(folder / "manifest.json") << "{\"n_padded_ch_inputs\": [[0,0,0,0,0,0,0,1]]\n";
    const auto environment = simulator(R"({"device_time_scale": 0.05})");
    const auto result = runQvrun({GetParam(), "--plugin", SIM_PLUGIN_PATH, "--model", model,
                                  "--frames", "50", "--no-progress"},
                                 environment);
    EXPECT_EQ(result.exitCode, 1);
    // The whole error output is compared here. The break between the parser's text and the
    // plug-in's own sentence shows as a blank, which keeps the message on one line.
    EXPECT_EQ(result.err, "qvrun: model " + model +
                              " cannot run a frame: [ERROR]Parsing error: "
                              "[json.exception.parse_error.101] parse error at line 2, column 1: "
                              "syntax error while parsing object - unexpected end of input; "
                              "expected '}' Axelera runtime error: Manifest " +
                              (folder / "manifest.json").string() + " of model " + model +
                              " is not valid JSON.\n");
}

// The tests get the index 0 for "run" and 1 for "bench" at the end of their names.
INSTANTIATE_TEST_SUITE_P(Commands, QvrunSimProbeTest, ::testing::Values("run", "bench"));

// A manifest that is a FIFO once hung qvrun before its first frame: the plug-in refused it, but
// qvrun's own reading of it waited for a writer. The hang limit only bounds such a wait.
TEST_F(QvrunSimTest, AManifestThatIsAFifoIsRefusedWithoutWaiting) {
    const fs::path model = classifierWithoutManifest("fifo");
    const fs::path manifest = model.parent_path() / "manifest.json";
    // mkfifo needs a name not yet taken, which the copy without a manifest provides. Mode 0600
    // lets the owner read it, so the refusal comes from the kind of file and not from missing
    // permission.
    ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0);
    // The returned assignment is not needed: spawnQvrun gets only the arguments, and the child
    // finds the configuration through the variable set in this process.
    simulator(R"({"device_time_scale": 0.05})");
    ProcessResult result;
    // This has to be an ASSERT, because the exit code and texts checked below mean something only
    // if the process ended within the limit.
    ASSERT_TRUE(QV::HostTest::spawnQvrun({"run", "--plugin", SIM_PLUGIN_PATH, "--model",
                                          model.string(), "--no-progress"})
                    .waitWithinHangLimit(result));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "qvrun: cannot read " + manifest.string() + ": not a regular file\n");
    EXPECT_EQ(result.out, "");
}

// Where the trace is to go is checked before the first frame, and the reason is given.
TEST_F(QvrunSimTest, ATraceIntoAMissingFolderIsToldBeforeAnyFrame) {
    const auto environment = simulator(R"({"device_time_scale": 0.05})");
    const auto result =
        runQvrun({"run", "--plugin", SIM_PLUGIN_PATH, "--model", kClassifier, "--frames", "20",
                  "--no-progress", "--trace", "/nonexistent/dir/x.json"},
                 environment);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err,
              "qvrun: cannot write the trace file /nonexistent/dir/x.json: No such file or "
              "directory\n");
    // Empty standard output shows that the run stopped before it had anything to report.
    EXPECT_EQ(result.out, "");
}

TEST_F(QvrunSimTest, DetectorOutputsAreVerifiedInTheTextReport) {
    const auto environment = simulator(R"({"device_time_scale": 0.02})");
    const auto result = runQvrun(
        {"run", "--plugin", SIM_PLUGIN_PATH, "--model",
         std::string(QV_MODELS_DIR) + "/yolo-sim/model.axsim", "--frames", "16", "--no-progress"},
        environment);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("Outputs:     outputs verified: 16 of 16 "), std::string::npos)
        << result.out;
    // The ideal rate follows from the scaled time: 4 units / 0.05 ms = 80 frames per ms, or 80000
    // per second. With the scale of 0.02 the model's own time is 2.5 ms.
    EXPECT_NE(result.out.find("  device time 0.05 ms per frame (the model file's); ideal 80000 "
                              "frames/s on 4 units\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("Top-5"), std::string::npos);
}

TEST_F(QvrunSimTest, CardsOptionWritesAConfigurationTheSimulatorReads) {
    // A temporary folder of this test's own, to see what the run leaves in it.
    const fs::path temporary = fs::path(std::getenv("HOME")) / "tmp";
    fs::create_directories(temporary);
    const auto environment = simulator(R"({"device_time_scale": 0.05, "load_time_scale": 0.5})");
    // The --cards option has to win over the configuration in AXSIM_CONFIG, which names no cards,
    // while the other entries of that configuration carry over.
    const auto result =
        runQvrun({"bench", "--plugin", SIM_PLUGIN_PATH, "--model", kClassifier, "--cards", "2",
                  "--frames", "200", "--latency-at", "0", "--json", "--no-progress"},
                 environment + " TMPDIR='" + temporary.string() + "'");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto document = nlohmann::json::parse(result.out);
    // The user's time scales are kept; the cards are the ones asked for.
    EXPECT_EQ(document.at("simulator_config"), nlohmann::json::parse(R"({
        "cards": [{"name": "metis-0:1:0"}, {"name": "metis-0:2:0"}],
        "device_time_scale": 0.05, "load_time_scale": 0.5})"));
    EXPECT_EQ(document.at("cards"), 2);
    EXPECT_EQ(document.at("units"), 8);
    EXPECT_EQ(document.at("direct").at("cards"), 2);
    EXPECT_EQ(document.at("direct").at("cores"), 8);
    EXPECT_EQ(document.at("through_plugin").at("frames").at("succeeded"), 200);
    // The private configuration is gone and the user's is in force again.
    const auto devices = runQvrun({"devices", "--plugin", SIM_PLUGIN_PATH, "--json"}, environment);
    // The user's configuration lists no cards and gives a single one with four units. A count of 8
    // here would mean that the two cards of the bench had leaked into it.
    EXPECT_EQ(nlohmann::json::parse(devices.out).at("device_types").at(0).at("count"), 4);
    EXPECT_TRUE(fs::is_empty(temporary));
}

/// The rows of a table printed after its header line `header`, each split at blanks.
std::vector<std::vector<std::string>> tableRows(const std::string& out, const std::string& header) {
    std::vector<std::vector<std::string>> rows;
    // The header passed in must include its line break. Without it the first line read would be
    // the empty rest of the header line, and no row would be found. A missing header gives no rows
    // too, so callers check the number of rows first.
    const size_t at = out.find(header);
    if (at == std::string::npos) {
        return rows;
    }
    std::istringstream lines(out.substr(at + header.size()));
    // The table ends at the first line that is empty or does not start with a digit. The test for
    // an empty line has to come before line[0] is looked at.
    for (std::string line; std::getline(lines, line) && !line.empty() && std::isdigit(line[0]);) {
        std::istringstream words(line);
        std::vector<std::string> row;
        for (std::string word; words >> word;) {
            row.push_back(word);
        }
        rows.push_back(row);
    }
    return rows;
}

TEST_F(QvrunSimTest, CardSweepPrintsOneTable) {
    const auto environment = simulator(R"({"device_time_scale": 0.05})");
    const auto result =
        runQvrun({"bench", "--plugin", SIM_PLUGIN_PATH, "--model", kClassifier, "--cards", "1,2",
                  "--threads", "2", "--frames", "200", "--latency-at", "0.5", "--no-progress"},
                 environment);
    ASSERT_EQ(result.exitCode, 0) << result.err << result.out;
    const std::string header =
        "Cards  Cores  In flight  Direct f/s   Plug-in f/s  Ratio   CPU us/frame (direct)   "
        "p50/p99 ms    p50/p99 ms at 50%\n";
    const auto rows = tableRows(result.out, header);
    ASSERT_EQ(rows.size(), 2u) << result.out;
    for (size_t index = 0; index < rows.size(); ++index) {
        const auto& row = rows[index];
        // Nine columns give ten words, because the CPU column prints two figures, the second in
        // parentheses with a blank before it. Words 6 and 7 are joined again below to check that
        // form.
        ASSERT_EQ(row.size(), 10u) << result.out;
        EXPECT_EQ(row[0], std::to_string(index + 1));
        // Row 0 is one card with 4 cores and 12 frames in flight, row 1 is two cards with 8 and
        // 24.
        EXPECT_EQ(row[1], std::to_string(4 * (index + 1)));
        EXPECT_EQ(row[2], std::to_string(12 * (index + 1)));  // three per core
        const double direct = std::stod(row[3]);
        const double plugin = std::stod(row[4]);
        EXPECT_GT(direct, 0.0);
        // The printed rates are rounded, so the ratio computed from them can differ a little from
        // the printed one.
        EXPECT_NEAR(std::stod(row[5]), plugin / direct, 0.001);
        EXPECT_TRUE(std::regex_match(row[6] + " " + row[7], std::regex("[0-9.]+ \\([0-9.]+\\)")))
            << row[6] << row[7];
        EXPECT_TRUE(std::regex_match(row[8], std::regex("[0-9.]+/[0-9.]+"))) << row[8];
        EXPECT_TRUE(std::regex_match(row[9], std::regex("[0-9.]+/[0-9.]+"))) << row[9];
    }
}

TEST_F(QvrunSimTest, InFlightAndRateSweepPrintsOneRowPerPoint) {
    const auto environment = simulator(R"({"device_time_scale": 0.05})");
    // The range 1..4 goes up by doubling, to 1, 2 and 4, and "unlimited" is a fourth value. With
    // two rates for each that makes eight rows, the rate changing fastest.
    const auto result =
        runQvrun({"bench", "--plugin", SIM_PLUGIN_PATH, "--model", kClassifier, "--in-flight",
                  "1..4,unlimited", "--rate", "0,2000", "--frames", "100", "--no-progress"},
                 environment);
    ASSERT_EQ(result.exitCode, 0) << result.err << result.out;
    const std::string header =
        "In flight  Offered f/s  Frames/s    Of direct  p50 ms    p99 ms    p99.9 ms   Failed    "
        "CPU us/frame\n";
    ASSERT_NE(result.out.find(header), std::string::npos) << result.out;
    std::istringstream lines(result.out.substr(result.out.find(header) + header.size()));
    std::vector<std::string> points;
    // The loop reads to the end of the output, so anything printed after the table would show up
    // as an additional point and fail the comparison.
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string inFlight;
        std::string offered;
        std::string skipped;
        std::string failed;
        words >> inFlight >> offered;
        // A rate of 0 is printed as "at once", which is two words. The second one has to be
        // consumed here, or all later columns would be read one place too early.
        if (offered == "at") {
            words >> skipped;
            offered = "at once";
        }
        // The five words skipped are the frame rate, the share of the direct rate and the three
        // latency percentiles, after which comes the failed count.
        for (int column = 0; column < 5; ++column) {
            words >> skipped;
        }
        words >> failed;
        EXPECT_EQ(failed, "0") << line;
        points.push_back(inFlight + "/" + offered);
    }
    const std::vector<std::string> expected = {"1/at once",         "1/2000.0",        "2/at once",
                                               "2/2000.0",          "4/at once",       "4/2000.0",
                                               "unlimited/at once", "unlimited/2000.0"};
    EXPECT_EQ(points, expected) << result.out;
}

TEST_F(QvrunSimTest, InjectedFaultsAreCountedByTheirText) {
    // A copy of the classifier whose runs fail for frames whose first host byte is that of
    // random frame 1. qvrun cycles eight random frames, frame k made with seed + 1000 k; the
    // device sees the byte XOR 0x80.
    const fs::path folder = fs::path(std::getenv("HOME")) / "faulty";
    fs::create_directories(folder);
    fs::copy_file(fs::path(QV_MODELS_DIR) / "resnet50-sim" / "manifest.json",
                  folder / "manifest.json");
    auto model = nlohmann::json::parse(fileText(kClassifier));
    // This is frame 1 made with seed 1, hence 1 + 1000 * 1. The seed must agree with the --seed
    // argument given to qvrun below.
    const uint8_t firstByte = QV::Host::randomBytes(1, 1 + 1000)[0];
    // Another of the eight frames may happen to start with the same byte and would then fail as
    // well, so the matches are counted. The count is at least 1, since frame 1 matches itself.
    int matchingFrames = 0;
    for (uint64_t frame = 0; frame < 8; ++frame) {
        matchingFrames += QV::Host::randomBytes(1, 1 + 1000 * frame)[0] == firstByte ? 1 : 0;
    }
    // 200 frames are 25 rounds of the eight, so each matching frame fails 25 times.
    const int failures = 25 * matchingFrames;
    // The fault is matched against the byte on the device's side, so the host's byte has its top
    // bit flipped first: 0x12 on the host is 0x92 there.
    model["faults"] = {
        {"run", {{{"first_byte", firstByte ^ 0x80}, {"status", 7}, {"error", "rejected"}}}}};
    std::ofstream(folder / "model.axsim") << model.dump();

    // The card has a fault of its own at every 1000th run, which this run of 200 frames is not
    // expected to reach. The report must therefore hold the model's error alone.
    const auto environment = simulator(
        R"({"cards": [{"name": "a", "faults": {"run": [{"every": 1000, "error": "hot"}]}}],
            "device_time_scale": 0.05})");
    const auto result =
        runQvrun({"run", "--plugin", SIM_PLUGIN_PATH, "--model", (folder / "model.axsim").string(),
                  "--frames", "200", "--json", "--no-progress", "--seed", "1"},
                 environment);
    // Failed frames make the exit code 1, but the report is still complete and is parsed from
    // standard output.
    EXPECT_EQ(result.exitCode, 1);
    const auto report = nlohmann::json::parse(result.out);
    EXPECT_EQ(report.at("frames").at("succeeded"), 200 - failures);
    EXPECT_EQ(report.at("frames").at("failed"), failures);
    ASSERT_EQ(report.at("errors").size(), 1u) << report.dump();
    const std::string text = report.at("errors").at(0).at("message");
    // The numbers that differ from frame to frame appear as stars. This is what lets all the
    // failures share one text and be counted as a single entry.
    EXPECT_NE(text.find("Axelera runtime error: Failed to run model instance on task = [job=*, "
                        "frame=*, task_id=*]. Last error message from device:\nrejected"),
              std::string::npos)
        << text;
    EXPECT_EQ(report.at("errors").at(0).at("count"), failures);
}

TEST_F(QvrunSimTest, InterruptLetsTheFramesInFlightFinish) {
    // At full device time a million frames would take about five minutes on four units (1,000,000
    // * 1.25 ms / 4), so the interrupt arrives long before the run could end by itself.
    simulator(R"({"device_time_scale": 1})");
    ProcessResult result;
    ASSERT_TRUE(runInterrupted({"run", "--plugin", SIM_PLUGIN_PATH, "--model", kClassifier,
                                "--frames", "1000000", "--threads", "2"},
                               result));
    // 130 is the shell's convention for an end by SIGINT, 128 + 2.
    EXPECT_EQ(result.exitCode, 130) << result.err;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(
        result.out, match,
        std::regex("Frames:      ([0-9]+) submitted, ([0-9]+) succeeded, 0 failed\n")))
        << result.out;
    // Equal counts, with the 0 failed that the pattern demands, mean that each frame submitted
    // before the interrupt was waited for and none was dropped.
    EXPECT_EQ(match[1], match[2]);
}

TEST_F(QvrunSimTest, TraceOfARunExportsOneTrackPerThread) {
    const auto environment = simulator(R"({"device_time_scale": 0.05})");
    // The level is set by a separate process and stays in force for later ones, so this has to
    // come before the run that is to be traced.
    ASSERT_EQ(runQvrun({"trace", "--level", "Full"}).exitCode, 0);
    const auto run = runQvrun({"run", "--plugin", SIM_PLUGIN_PATH, "--model", kClassifier,
                               "--frames", "40", "--threads", "2", "--no-progress"},
                              environment);
    ASSERT_EQ(run.exitCode, 0) << run.err;

    const auto shown = runQvrun({"trace"});
    std::smatch match;
    ASSERT_TRUE(std::regex_search(shown.out, match, std::regex("  trace file: (\\S+\\.txt) ")))
        << shown.out;
    // str() makes a copy, which matters because the loop below uses match again for the trace
    // lines.
    const fs::path traceFile = match[1].str();
    EXPECT_EQ(traceFile.filename(), "qv_trace.libqv_axelera_sim.txt");

    // The thread names the facility gave, read from the trace lines themselves.
    std::set<std::string> threads;
    // A trace line starts with a bracket or a star, then come two times separated by a colon, the
    // closing bracket and the two letters of the thread. Lines of another form are passed over.
    const std::regex linePattern("^[\\[*][ 0-9.]+ :[ 0-9.]+\\] ([A-Z]{2}) \\[");
    std::ifstream lines(traceFile);
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, match, linePattern)) {
            threads.insert(match[1].str());
        }
    }
    // The host thread, one scheduling worker and one pipeline thread per core at least.
    EXPECT_GE(threads.size(), 9u);

    const fs::path output = fs::path(std::getenv("HOME")) / "timeline.json";
    const auto exported = runQvrun({"trace-export", traceFile.string(), "-o", output.string()});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    const auto document = nlohmann::json::parse(fileText(output));
    std::set<std::string> tracks;
    size_t handlerSlices = 0;
    for (const auto& event : document.at("traceEvents")) {
        if (event.at("name") == "thread_name") {
            // insert reports false for letters already present, so a thread that was given two
            // tracks fails here.
            EXPECT_TRUE(tracks.insert(threadLetters(event.at("args").at("name").get<std::string>()))
                            .second);
        }
        // Phase "X" is a complete slice in the Chrome trace format, with its start and duration in
        // one event, so each call is counted once.
        if (event.at("ph") == "X" &&
            event.at("name") == "Axelera_Runtime::Axelera_DeviceHandler::forwardAsync") {
            ++handlerSlices;
        }
    }
    // The sets must agree both ways: no thread of the trace may lack a track, and no track may
    // name a thread that is not in the trace.
    EXPECT_EQ(tracks, threads);
    EXPECT_EQ(handlerSlices, 41u);  // the probe frame and the 40 of the run
}

TEST_F(QvrunSimTest, CapturedJsonTraceLinesExportToo) {
    const auto environment = simulator(R"({"device_time_scale": 0.05})");
    ASSERT_EQ(runQvrun({"trace", "--level", "Detailed", "--stdout", "on"}).exitCode, 0);
    const auto run = runQvrun({"run", "--plugin", SIM_PLUGIN_PATH, "--model", kClassifier,
                               "--frames", "12", "--no-progress"},
                              environment);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Standard output holds the report and the JSON trace lines, mixed.
    std::set<std::string> threads;
    size_t jsonLines = 0;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        // The run is made without --json, so its report is plain text and a leading brace is
        // enough to tell the trace lines apart.
        if (!line.empty() && line.front() == '{') {
            threads.insert(nlohmann::json::parse(line).at("thread").get<std::string>());
            ++jsonLines;
        }
    }
    ASSERT_GT(jsonLines, 0u);
    const fs::path captured = fs::path(std::getenv("HOME")) / "captured.txt";
    // The mixed output is saved as it is, report lines included, so the export has to pass over
    // what is not a trace line.
    std::ofstream(captured) << run.out;
    // The output name "-" sends the timeline to standard output, from where it is parsed.
    const auto exported = runQvrun({"trace-export", captured.string(), "-o", "-"});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    const auto document = nlohmann::json::parse(exported.out);
    std::set<std::string> tracks;
    size_t handlerSlices = 0;
    for (const auto& event : document.at("traceEvents")) {
        if (event.at("name") == "thread_name") {
            tracks.insert(threadLetters(event.at("args").at("name").get<std::string>()));
        }
        if (event.at("ph") == "X" &&
            event.at("name") == "Axelera_Runtime::Axelera_DeviceHandler::forwardAsync") {
            ++handlerSlices;
        }
    }
    EXPECT_EQ(tracks, threads);
    EXPECT_EQ(handlerSlices, 13u);  // the probe frame and the 12 of the run
}

}  // namespace
