// qvrun devices and qvrun run against the fake plug-in, run as a child process: tables, JSON,
// reports, errors as one line, Ctrl-C.

#include "planted_file.h"
#include "qvrun_process.h"
#include "sim_model_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

using QV::HostTest::fileText;
using QV::HostTest::ProcessResult;
using QV::HostTest::runInterrupted;
using QV::HostTest::runQvrun;
namespace fs = std::filesystem;

/// A model folder in HOME: a simulator-format model file (device input 1x4x4x4, the manifest
/// pads one channel) with the fake plug-in's members, and its manifest.
std::string writeModel(const std::string& folder, const nlohmann::json& fakeMembers) {
    // HOME must be set, because std::getenv returns a null pointer otherwise and a path cannot be
    // built from it. Tests that share a HOME have to pass different folder names to keep their
    // models apart.
    const fs::path directory = fs::path(std::getenv("HOME")) / folder;
    // The eight numbers are a before and an after pad for each of the four dimensions. The last
    // pair, 0 and 1, adds one channel at the end, so the 1x4x4x4 device input is shown to the user
    // as 1x4x4x3, the shape the report tests below expect.
    QVTest::writeJsonFile(directory / "manifest.json",
                          {{"n_padded_ch_inputs", {{0, 0, 0, 0, 0, 0, 0, 1}}}});
    // The path comes back as a string because the tests both pass it as an argument and look for
    // it, letter for letter, in messages and reports.
    return QVTest::writeJsonFile(
        directory / "model.axsim",
        QVTest::simModel({{{"name", "input"}, {"shape", {1, 4, 4, 4}}}}, {}, fakeMembers));
}

/// An 8x8 PPM image of one colour.
std::string writeImage(uint8_t red, uint8_t green, uint8_t blue) {
    // The name is fixed, so a second call in the same HOME overwrites the first image. A test can
    // work with one image at a time.
    const fs::path path = fs::path(std::getenv("HOME")) / "image.ppm";
    std::string pixels;
    for (int pixel = 0; pixel < 64; ++pixel) {
        // The casts are needed: converting a uint8_t variable to char inside braces is a narrowing
        // conversion, which does not compile. A red of 200 keeps its byte value even where char is
        // signed.
        pixels += {static_cast<char>(red), static_cast<char>(green), static_cast<char>(blue)};
    }
    // The header is followed by 64 * 3 = 192 raw bytes, hence binary mode. The stream is a
    // temporary, so it is flushed and closed at the end of this statement, before the child
    // process opens the file.
    std::ofstream(path, std::ios::binary) << "P6\n8 8\n255\n" << pixels;
    return path.string();
}

TEST(QvrunDevicesTest, TableOfTypesAndUnits) {
    const auto result = runQvrun({"devices", "--plugin", FAKE_PLUGIN_PATH});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find(std::string("Plug-in: ") + FAKE_PLUGIN_PATH + "\n"),
              std::string::npos);
    // The table is compared with its exact column widths, so a change of layout breaks this test.
    // The flags value 7 is 1 + 2 + 4, which the table spells out as bits 0, 1 and 2.
    EXPECT_NE(result.out.find("  RUNTIME   DEVICE    UNITS  FLAGS\n"
                              "  AXELERA   METIS     4      0x7 (bits 0, 1, 2)\n"),
              std::string::npos)
        << result.out;
    // Unit 1 shows an SDK version although the plug-in's own document carries it on unit 0 alone,
    // as the JSON test checks. The table repeats the card and SDK for the units that lack them.
    EXPECT_NE(result.out.find("Status of METIS:\n"
                              "  UNIT  CARD                    SDK\n"
                              "  0     metis-0:1:0             1.3.1-fake\n"
                              "  1     metis-0:1:0             1.3.1-fake\n"),
              std::string::npos)
        << result.out;
}

TEST(QvrunDevicesTest, JsonDocument) {
    // With --json the whole of stdout has to be one JSON document; any extra line of text would
    // make the parse below throw and fail the test.
    const auto result = runQvrun({"devices", "--plugin", FAKE_PLUGIN_PATH, "--json"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto document = nlohmann::json::parse(result.out);
    EXPECT_EQ(document.at("plugin"), FAKE_PLUGIN_PATH);
    // Comparing with a parsed array checks the number of device types and their full set of keys
    // at once. The flags are the plain number 7 here, where the table prints 0x7.
    EXPECT_EQ(document.at("device_types"),
              nlohmann::json::parse(R"([{"runtimeName":"AXELERA","deviceName":"METIS",
                                         "count":4,"flags":7}])"));
    // The plug-in's document as it is: the card on a card's first unit, the SDK on unit 0 ...
    EXPECT_EQ(document.at("status").at("METIS").size(), 4u);
    EXPECT_EQ(document.at("status").at("METIS").at(0).at("SDKVersion"), "1.3.1-fake");
    EXPECT_FALSE(document.at("status").at("METIS").at(1).contains("SDKVersion"));
    // ... and every unit with the same fields, as the table fills its rows.
    nlohmann::json units = nlohmann::json::array();
    for (int unit = 0; unit < 4; ++unit) {
        // The fake reports unit 3 out of rotation.
        units.push_back({{"index", unit},
                         {"card", "metis-0:1:0"},
                         {"sdk", "1.3.1-fake"},
                         {"in_rotation", unit != 3}});
    }
    // The units are grouped under their device type, and the comparison is of the whole object, so
    // a further device type or an additional field in a unit fails it.
    EXPECT_EQ(document.at("units"), nlohmann::json({{"METIS", units}})) << document.dump(2);
}

TEST(QvrunRunTest, ReportOfAClassifierOnAnImage) {
    // Ten scores give the 1x1x1x10 output that the Top-5 heading below names.
    const std::string model = writeModel("classifier", {{"fake_scores", 10}});
    // The image is 8x8 and the model takes 4x4 with three channels, which is why the report says
    // "(resize)".
    const auto result =
        runQvrun({"run", "--plugin", FAKE_PLUGIN_PATH, "--model", model, "--input",
                  writeImage(200, 1, 2), "--frames", "12", "--threads", "3", "--no-progress"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // The scores fit (raw - 128) * 0.5: class 9 has raw value 209, so 81 * 0.5 = 40.5, and class 5
    // has 205, so 77 * 0.5 = 38.5. The later entries are wrapped in std::string because the loop's
    // braced list needs one element type to be deduced.
    for (const std::string& expected :
         {"  input 1x4x4x3 from image " + fs::path(std::getenv("HOME")).string() +
              "/image.ppm (resize); 3 host threads, 12 frames, device type METIS (4 units)\n",
          std::string("Frames:      12 submitted, 12 succeeded, 0 failed\n"),
          std::string("Top-5 scores (output \"scores\" 1x1x1x10, scale 0.500000, zero point 128):\n"
                      "  1. class     9  40.5000\n"
                      "  2. class     8  40.0000\n"),
          std::string("  5. class     5  38.5000\n")}) {
        EXPECT_NE(result.out.find(expected), std::string::npos) << expected << "\nin\n"
                                                                << result.out;
    }
    // Speed and latency differ from run to run, so these two checks look at the format and the
    // units of the figures and not at their size.
    EXPECT_TRUE(std::regex_search(result.out, std::regex("Throughput:  [0-9]+\\.[0-9] frames/s")));
    EXPECT_TRUE(std::regex_search(
        result.out,
        std::regex("Latency:     min [0-9.]+, mean [0-9.]+, p50 [0-9.]+, p90 [0-9.]+, p95 [0-9.]+, "
                   "p99 [0-9.]+, p99.9 [0-9.]+, max [0-9.]+ ms, stddev [0-9.]+ ms \\(submission "
                   "to callback, 12 frames\\)\n")))
        << result.out;
    // No --in-flight is given, so this is the limit qvrun picks by itself: 16 for each of 3 host
    // threads makes 48.
    EXPECT_NE(result.out.find("  frames in flight: 16 per host thread (48 in total)\n"),
              std::string::npos);
}

// Warm-up frames come on top of --frames. With 12 frames and 5 for warm-up, both the frame counts
// and the latency figures must still speak of 12, and the 5 appear in a note of their own.
TEST(QvrunRunTest, WarmUpFramesAreNamedAndLeftOut) {
    const std::string model = writeModel("warm", {{"fake_scores", 10}});
    const auto result =
        runQvrun({"run", "--plugin", FAKE_PLUGIN_PATH, "--model", model, "--frames", "12",
                  "--warmup", "5", "--in-flight", "unlimited", "--no-progress"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // With "unlimited" there is no total to give, so the "(48 in total)" part of the bounded case
    // is absent.
    EXPECT_NE(result.out.find("  frames in flight: unlimited per host thread; warm-up 5 frames\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("Frames:      12 submitted, 12 succeeded, 0 failed; warm-up 5 frames "
                              "not counted (0 failed)\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("(submission to callback, 12 frames)"), std::string::npos);
}

TEST(QvrunRunTest, ReportFileHoldsEverySettingBesideTheResults) {
    const std::string model = writeModel("reported", {{"fake_scores", 10}});
    // The report is written by the child into HOME and read back once the child has ended, so the
    // test sees the finished file.
    const std::string reportPath = std::string(std::getenv("HOME")) + "/report.json";
    // Nearly every option gets a value of its own, so that a setting stored under the wrong key
    // shows up in the comparison below.
    const auto result = runQvrun({"run",
                                  "--plugin",
                                  FAKE_PLUGIN_PATH,
                                  "--model",
                                  model,
                                  "--frames",
                                  "9",
                                  "--threads",
                                  "3",
                                  "--in-flight",
                                  "2",
                                  "--rate",
                                  "5000",
                                  "--device-mask",
                                  "0x3",
                                  "--eager-batch-size",
                                  "100",
                                  "--seed",
                                  "7",
                                  "--warmup",
                                  "0.01s",
                                  "--report",
                                  reportPath,
                                  "--no-progress"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The plug-in's cap wins over the request, and the user is told both numbers. The report file
    // keeps them too: 80 as eager_batch_size and 100 as eager_batch_size_requested.
    EXPECT_NE(result.out.find("  eager batch size 80 (100 asked for; the plug-in caps it at 80)\n"),
              std::string::npos)
        << result.out;
    const auto document = nlohmann::json::parse(fileText(reportPath));
    // One JSON type per key: numbers as numbers (the mask as sent), null for what is absent.
    const auto expected = nlohmann::json::parse(R"json({
        "threads": 3, "in_flight_per_thread": 2, "in_flight_total": 6, "rate": 5000.0,
        "frames": 9, "duration_seconds": null, "warmup_frames": 0, "warmup_seconds": 0.01,
        "device_type": "METIS", "device_mask": 3, "eager_batch_size": 80,
        "eager_batch_size_requested": 100, "seed": 7, "input": "random data (seed 7)",
        "input_shape": ["1x4x4x3"], "external_inputs": false, "stall_timeout_seconds": 30.0,
        "units": 4, "device_time_ms": null, "ideal_frames_per_second": null,
        "outputs_checked": false, "simulator_config": null})json");
    // A copy is taken because the document is const and two keys are about to be erased from it.
    nlohmann::json settings = document.at("settings");
    EXPECT_EQ(settings.at("model"), model);
    EXPECT_EQ(settings.at("plugin_file"), FAKE_PLUGIN_PATH);
    // The model and plug-in paths depend on the machine. They are checked above and then removed,
    // so that everything left can be compared as one object; a setting added to qvrun therefore
    // has to be added to the expected document too.
    settings.erase("model");
    settings.erase("plugin_file");
    EXPECT_EQ(settings, expected) << settings.dump(2);
    EXPECT_EQ(document.at("versions").at("qvrun"), QV_PROJECT_VERSION);
    EXPECT_EQ(document.at("versions").at("sdk"), "1.3.1-fake");
    // regex_match has to cover the whole string, so fractions of a second or a numeric zone offset
    // would fail. The time has to end in Z, which marks UTC.
    EXPECT_TRUE(
        std::regex_match(document.at("timestamp").get<std::string>(),
                         std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")));
    const auto& machine = document.at("machine");
    EXPECT_FALSE(machine.at("host").get<std::string>().empty());
    EXPECT_GT(machine.at("processors").get<int>(), 0);
    // The architecture is a fixed value, so this test passes on x86_64 machines and needs a change
    // before it can run on others.
    EXPECT_EQ(machine.at("architecture"), "x86_64");
    EXPECT_EQ(document.at("frames").at("succeeded"), 9);
    // Nine latencies for nine measured frames: what ran during the 0.01 s warm-up is not among
    // them.
    EXPECT_EQ(document.at("latency_ms").at("count"), 9);
    for (const char* key : {"min", "mean", "p50", "p90", "p95", "p99", "p99.9", "max", "stddev"}) {
        EXPECT_TRUE(document.at("latency_ms").at(key).is_number()) << key;
    }
}

TEST(QvrunRunTest, ProgressIsPlainLinesWhenNotATerminal) {
    const std::string model = writeModel("progress", {{"fake_scores", 2}});
    // This run leaves out --no-progress. Progress goes to stderr, which keeps stdout free for the
    // report, and the last line has to reach the full count, 6/6.
    const auto result =
        runQvrun({"run", "--plugin", FAKE_PLUGIN_PATH, "--model", model, "--frames", "6"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("progress: 6/6 frames\n"), std::string::npos) << result.err;

    // A run by duration has no tenths of a count to show; it ends with a line of what it did.
    const auto timed =
        runQvrun({"run", "--plugin", FAKE_PLUGIN_PATH, "--model", model, "--duration", "0.05"});
    ASSERT_EQ(timed.exitCode, 0) << timed.err;
    // The number of frames done in 0.05 s is not known beforehand, so the pattern also accepts "1
    // frame". The leading group lets other lines come before this one, while the end anchor
    // requires it to be the last.
    EXPECT_TRUE(std::regex_search(
        timed.err, std::regex("(^|\n)progress: [0-9]+ frames? in [0-9]+\\.[0-9] s\n$")))
        << timed.err;
}

TEST(QvrunRunTest, CountsOfOneAreSingular) {
    const std::string model = writeModel("single", {{"fake_scores", 10}});
    // No --threads is given, so the single host thread in the expected text is what qvrun uses
    // when left to itself.
    const auto result = runQvrun({"run", "--plugin", FAKE_PLUGIN_PATH, "--model", model, "--frames",
                                  "1", "--warmup", "1", "--no-progress"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Each expected piece carries the character that follows the word, a comma, a bracket, a space
    // or a newline. Without it "1 frame" would also be found inside "1 frames" and the test could
    // not fail.
    for (const char* expected :
         {"; 1 host thread, 1 frame, device type METIS (4 units)\n", "; warm-up 1 frame\n",
          "; warm-up 1 frame not counted (0 failed)\n", "(submission to callback, 1 frame)\n"}) {
        EXPECT_NE(result.out.find(expected), std::string::npos) << expected << "\nin\n"
                                                                << result.out;
    }
}

// The title does three jobs: it names the test case, is printed on failure and becomes the model's
// folder under HOME. It therefore has to be unique in the suite and made of characters GoogleTest
// accepts in a test name.
struct ProbeCase {
    const char* title;
    std::vector<std::string> arguments;  // after run --plugin <fake> --model <model>
    std::string err;                     // {model} is replaced
};

// GoogleTest finds this overload through the argument's namespace, so it has to stay beside the
// struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const ProbeCase& testCase, std::ostream* out) {
    *out << testCase.title;
}

class QvrunProbeTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(QvrunProbeTest, AModelThatCannotRunStopsBeforeMeasuring) {
    // The failure is keyed by 200, the same number as the red value of the image passed in below.
    // Its message has three lines, so that the joining of lines and the dropping of the source
    // position can both be seen.
    const std::string model = writeModel(
        GetParam().title,
        {{"fake_fail",
          {{"200", "Axelera runtime error: injected\nsecond line\nfake.cpp: 12 [run]\n"}}}});
    std::vector<std::string> arguments = {"run", "--plugin", FAKE_PLUGIN_PATH,      "--model",
                                          model, "--input",  writeImage(200, 0, 0), "--frames",
                                          "6"};
    // The case's own options go last, after the ones every case shares.
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    const auto result = runQvrun(arguments);
    std::string err = GetParam().err;
    // 7 is the length of "{model}". Every case of this suite must contain the placeholder, since
    // replace throws std::out_of_range when find returns npos.
    err.replace(err.find("{model}"), 7, model);
    EXPECT_EQ(result.exitCode, 1);
    // The whole of stderr is compared, so a progress line or a second copy of the error would
    // fail.
    EXPECT_EQ(result.err, err);
    // Nothing was measured, so no figure is shown.
    EXPECT_EQ(result.out.find("Throughput"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("Frames:"), std::string::npos) << result.out;
}

// In one line, the first two lines of the message are joined by ": " and the last, "fake.cpp: 12
// [run]", is left out. With --verbose the same line comes first and the untouched message follows
// it, source position included.
INSTANTIATE_TEST_SUITE_P(
    Cases, QvrunProbeTest,
    ::testing::Values(
        ProbeCase{
            "OneLine",
            {"--no-progress"},
            "qvrun: model {model} cannot run a frame: Axelera runtime error: injected: second "
            "line\n"},
        ProbeCase{
            "InFullWhenVerbose",
            {"--no-progress", "--verbose"},
            "qvrun: model {model} cannot run a frame: Axelera runtime error: injected: second "
            "line\nAxelera runtime error: injected\nsecond line\nfake.cpp: 12 [run]\n"}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.title); });

TEST(QvrunRunTest, ProbeFailureInTheJsonDocument) {
    const std::string model =
        writeModel("failing", {{"fake_fail", {{"200", "Axelera runtime error: injected"}}}});
    // Progress is not switched off here, yet stderr must hold the error line and nothing else,
    // because the run stops before there is progress to show.
    const auto result = runQvrun({"run", "--plugin", FAKE_PLUGIN_PATH, "--model", model, "--input",
                                  writeImage(200, 0, 0), "--frames", "6", "--json"});
    EXPECT_EQ(result.exitCode, 1);
    const auto document = nlohmann::json::parse(result.out);
    EXPECT_EQ(document.at("error").at("message"), "Axelera runtime error: injected");
    // The document holds the plug-in's message alone and also the full line as the user sees it,
    // without the "qvrun: " prefix and the newline that stderr has.
    EXPECT_EQ(document.at("error").at("line"),
              "model " + model + " cannot run a frame: Axelera runtime error: injected");
    // The result keys are missing altogether instead of being zero or null, so a reader of the
    // document can tell a failed run by its keys. The settings are still written.
    EXPECT_FALSE(document.contains("frames_per_second"));
    EXPECT_FALSE(document.contains("latency_ms"));
    EXPECT_EQ(document.at("settings").at("frames"), 6);
    EXPECT_EQ(result.err,
              "qvrun: model " + model + " cannot run a frame: Axelera runtime error: injected\n");
}

// As in the probe cases, the title is also the model's folder name and has to be unique within the
// suite.
struct RunErrorCase {
    const char* title;
    std::vector<std::string> arguments;  // after run --plugin <fake> --model <model>
    std::string message;                 // after "qvrun: "; {model} and {plugin} are replaced
    // Cases that leave this out expect 1, the status for a run that fails although its command
    // line could be parsed.
    int exitCode = 1;                    // 2 for a value the command line gets wrong
};

void PrintTo(const RunErrorCase& testCase, std::ostream* out) {
    *out << testCase.title;
}

class QvrunRunErrorTest : public ::testing::TestWithParam<RunErrorCase> {};

TEST_P(QvrunRunErrorTest, OneLineAndItsExitStatus) {
    // The folder name matters for one case: ThrowingPlugin passes no options, so the title inside
    // the model path is all that sets it apart from a run that works. Renaming it would change
    // what it tests.
    const std::string model = writeModel(GetParam().title, {{"fake_scores", 2}});
    std::vector<std::string> arguments = {"run", "--plugin", FAKE_PLUGIN_PATH, "--model", model};
    // The order counts for MissingPlugin: its --plugin comes after the shared one, and the
    // expected error shows that the later value is used.
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    const auto result = runQvrun(arguments);
    std::string message = "qvrun: " + GetParam().message + "\n";
    // A case may use either placeholder, both or neither; one that is absent is skipped. A
    // placeholder is replaced once, so a message that repeats it would keep the second. The first
    // pair is spelled out to give the braced list its element type.
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{model}", model}, {"{plugin}", FAKE_PLUGIN_PATH}}) {
        if (const auto at = message.find(key); at != std::string::npos) {
            message.replace(at, key.size(), value);
        }
    }
    EXPECT_EQ(result.exitCode, GetParam().exitCode);
    EXPECT_EQ(result.err, message);
}

// Mask 0x10 is bit 4, while the four units answer to bits 0 to 3, so it parses but selects nothing
// and exits with 1; "ten" does not parse and exits with 2. The three report paths bring out three
// different system errors. ImageForFourChannels passes /dev/null, which is no regular file, and
// still expects the shape message: the shape is checked before the image file is.
INSTANTIATE_TEST_SUITE_P(
    Cases, QvrunRunErrorTest,
    ::testing::Values(
        RunErrorCase{"UnservedDeviceType",
                     {"--device-type", "CPU"},
                     "device type CPU is not served by {plugin} (it serves METIS)"},
        RunErrorCase{"MaskWithoutUnits",
                     {"--device-mask", "0x10"},
                     "device mask 0x10 selects none of the 4 METIS units"},
        RunErrorCase{"MaskNotANumber",
                     {"--device-mask", "ten"},
                     "invalid device mask 'ten' (a number, decimal or 0x hexadecimal) (see qvrun "
                     "--help)",
                     2},
        RunErrorCase{"BadShape",
                     {"--input-shape", "1x0x3"},
                     "invalid shape '1x0x3' (expected for example 1x224x224x3) (see qvrun --help)",
                     2},
        RunErrorCase{"ReportIntoAMissingFolder",
                     {"--frames", "2", "--report", "/nonexistent/report.json", "--no-progress"},
                     "cannot write the report file /nonexistent/report.json: No such file or "
                     "directory"},
        RunErrorCase{"ReportOverAFolder",
                     {"--frames", "2", "--report", "/tmp", "--no-progress"},
                     "cannot write the report file /tmp: Is a directory"},
        RunErrorCase{"ReportBelowAFile",
                     {"--frames", "2", "--report", "/dev/null/report.json", "--no-progress"},
                     "cannot write the report file /dev/null/report.json: Not a directory"},
        RunErrorCase{"ImageForFourChannels",
                     {"--input-shape", "1x4x4x4", "--input", "/dev/null"},
                     "an image needs a model input of shape Nx<H>x<W>x3, input 0 is 1x4x4x4"},
        RunErrorCase{"ThrowingPlugin", {}, "fake plug-in: refused model {model}"},
        RunErrorCase{"MissingPlugin",
                     {"--plugin", "/nonexistent/libqv.so"},
                     "cannot load plug-in /nonexistent/libqv.so: /nonexistent/libqv.so: cannot "
                     "open shared object file: No such file or directory"}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.title); });

// Here the title only names the case; the model file has the same path in each of them.
struct ShapelessModelCase {
    const char* title;
    std::string content;
    std::string why;  // between the path and "; give --input-shape"
};

void PrintTo(const ShapelessModelCase& testCase, std::ostream* out) {
    *out << testCase.title;
}

class QvrunShapelessModelTest : public ::testing::TestWithParam<ShapelessModelCase> {};

TEST_P(QvrunShapelessModelTest, NeedsTheOptionAndSaysWhy) {
    // The file lies directly in HOME with no manifest written beside it, so its content is all
    // qvrun has to go by.
    const fs::path model = fs::path(std::getenv("HOME")) / "vendor.model";
    QVTest::writeFile(model, GetParam().content);
    const auto result = runQvrun({"run", "--plugin", FAKE_PLUGIN_PATH, "--model", model.string()});
    EXPECT_EQ(result.exitCode, 1);
    // The message ends with the way out, --input-shape, after the reason that differs from case to
    // case.
    EXPECT_EQ(result.err, "qvrun: cannot tell the input shape of " + model.string() +
                              GetParam().why + "; give --input-shape\n");
    // The shape is needed before there is anything to report, so stdout has to stay empty.
    EXPECT_EQ(result.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QvrunShapelessModelTest,
    ::testing::Values(
        // A compiled model's bytes are no JSON; the characters last read are not shown.
        ShapelessModelCase{"CompiledBytes",
                           std::string("\x7f"
                                       "ELF\x01\x02 compiled",
                                       15),
                           ": not valid JSON (parse error at line 1, column 1: syntax error while "
                           "parsing value - invalid literal), so not a simulator model file"},
        ShapelessModelCase{"BrokenJson", "{\"format\": \"axsim-model\",\n  \"inputs\": [}\n",
                           ": not valid JSON (parse error at line 2, column 14: syntax error while "
                           "parsing value - unexpected '}'; expected '[', '{', or a literal), so "
                           "not a simulator model file"},
        ShapelessModelCase{"JsonWithoutInputs", R"({"format": "other"})",
                           " (not a simulator model file)"}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.title); });

TEST(QvrunRunTest, AModelFileThatIsAFifoIsRefusedWithoutWaitingForAWriter) {
    // Opening a FIFO for reading blocks until a writer comes; qvrun must not wait for one.
    const fs::path model = fs::path(std::getenv("HOME")) / "fifo.model";
    // mkfifo fails if the path exists, so this needs a HOME in which the test has not run before.
    // The test stops here in that case, as the rest would prove nothing.
    ASSERT_EQ(::mkfifo(model.c_str(), 0600), 0);
    const auto result = runQvrun({"run", "--plugin", FAKE_PLUGIN_PATH, "--model", model.string()});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "qvrun: cannot read " + model.string() + ": not a regular file\n");
}

struct UnreadableFileCase {
    const char* title;
    // The kind of special file put in the place of a regular one: a FIFO blocks on opening, a link
    // to /dev/zero can be read without end.
    QVTest::Planted planted;
    /// Which file is planted: "manifest" (beside the model), "image", "config" (the simulator
    /// configuration AXSIM_CONFIG names), "trace" (a trace file to export), "ini" (a trace
    /// configuration).
    std::string file;
    // These are complete command lines, the subcommand included, because the trace cases do not
    // use "run".
    std::vector<std::string> arguments;  // {model} and {file} are replaced
};

void PrintTo(const UnreadableFileCase& testCase, std::ostream* out) {
    *out << testCase.title;
}

class QvrunUnreadableFileTest : public ::testing::TestWithParam<UnreadableFileCase> {};

// Opening a FIFO for reading waits for a writer, and /dev/zero never ends: qvrun refuses every
// file it reads that is no regular file, unopened, in one line naming it. The hang limit only
// bounds the wait of a qvrun that would block.
TEST_P(QvrunUnreadableFileTest, IsRefusedUnopenedInOneLineNamingIt) {
    const UnreadableFileCase& testCase = GetParam();
    // The model has to be written before the planting: it brings its own manifest.json, at the
    // very path where the manifest cases put their special file.
    const std::string model = writeModel(testCase.title, {{"fake_scores", 2}});
    const fs::path home(std::getenv("HOME"));
    // The manifest is found by its fixed name beside the model, so it has to be planted there. The
    // other files can have any name, as an argument or a variable tells qvrun where they are.
    const fs::path file = testCase.file == "manifest"
                              ? fs::path(model).parent_path() / "manifest.json"
                              : home / (testCase.file + ".planted");
    ASSERT_TRUE(QVTest::plantFile(file.string(), testCase.planted));
    std::vector<std::string> arguments = testCase.arguments;
    // The arguments are a copy, since the parameter is const and the paths are known only once the
    // test runs. An argument without a placeholder passes through unchanged.
    for (std::string& argument : arguments) {
        for (const auto& [key, value] :
             {std::pair<std::string, std::string>{"{model}", model}, {"{file}", file.string()}}) {
            if (const auto at = argument.find(key); at != std::string::npos) {
                argument.replace(at, key.size(), value);
            }
        }
    }
    // The simulator configuration is named by a variable and not by an argument. The other cases
    // get a variable that has no bearing on the test, so the list has one entry either way.
    const std::vector<std::string> environment = {
        testCase.file == "config" ? "AXSIM_CONFIG=" + file.string() : "QV_TEST_UNUSED=1"};
    ProcessResult result;
    // The process is started and waited for in two steps because runQvrun, used elsewhere, does
    // not return a verdict on the time taken. A child that hangs fails here, before its empty
    // result is looked at.
    ASSERT_TRUE(QV::HostTest::spawnQvrun(arguments, environment).waitWithinHangLimit(result));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "qvrun: cannot read " + file.string() + ": not a regular file\n");
}

// "{model}" stays as text in this list; the test body puts in the path, which depends on the
// case's title.
const std::vector<std::string> kFakeRun = {
    "run", "--plugin", FAKE_PLUGIN_PATH, "--model", "{model}", "--frames", "2", "--no-progress"};

// The additions go after the shared options, and kFakeRun itself is left as it is for the cases
// that use it alone.
std::vector<std::string> fakeRunWith(std::vector<std::string> more) {
    std::vector<std::string> arguments = kFakeRun;
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

// ManifestFifoWithShapeGiven shows that --input-shape does not make qvrun skip the manifest: the
// bad file is still refused. The two trace cases use other subcommands, so the model written for
// them goes unused.
INSTANTIATE_TEST_SUITE_P(
    Cases, QvrunUnreadableFileTest,
    ::testing::Values(
        UnreadableFileCase{"ManifestFifo", QVTest::Planted::Fifo, "manifest", kFakeRun},
        UnreadableFileCase{"ManifestFifoWithShapeGiven", QVTest::Planted::Fifo, "manifest",
                           fakeRunWith({"--input-shape", "1x4x4x3"})},
        UnreadableFileCase{"ManifestLinkToDevZero", QVTest::Planted::LinkToDevZero, "manifest",
                           kFakeRun},
        UnreadableFileCase{"ImageFifo", QVTest::Planted::Fifo, "image",
                           fakeRunWith({"--input", "{file}"})},
        UnreadableFileCase{"SimulatorConfigurationFifo", QVTest::Planted::Fifo, "config",
                           fakeRunWith({"--cards", "1"})},
        UnreadableFileCase{
            "TraceFileFifo", QVTest::Planted::Fifo, "trace", {"trace-export", "{file}", "-o", "-"}},
        UnreadableFileCase{"TraceConfigurationFifo",
                           QVTest::Planted::Fifo,
                           "ini",
                           {"trace", "--config", "{file}"}}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.title); });

TEST(QvrunRunTest, InterruptStopsSubmissionAndReportsWhatRan) {
    // At 2000 microseconds of delay and a million frames, the run is far from its end when the
    // interrupt arrives.
    const std::string model = writeModel("slow", {{"fake_delay_us", 2000}});
    ProcessResult result;
    ASSERT_TRUE(runInterrupted({"run", "--plugin", FAKE_PLUGIN_PATH, "--model", model, "--frames",
                                "1000000", "--threads", "2"},
                               result));
    // 130 is 128 plus 2, the number of SIGINT, as shells report a program ended by Ctrl-C.
    EXPECT_EQ(result.exitCode, 130) << result.err;
    std::smatch match;
    // The match keeps iterators into result.out, so that string must not change while the groups
    // are in use below.
    ASSERT_TRUE(std::regex_search(
        result.out, match,
        std::regex("Frames:      ([0-9]+) submitted, ([0-9]+) succeeded, 0 failed")))
        << result.out;
    // Frames in flight at the interrupt are waited for and not dropped: each one submitted has to
    // be counted as succeeded.
    EXPECT_EQ(match[1], match[2]);
    EXPECT_NE(result.out.find("Interrupted: " + match[1].str() + " of 1000000 frames submitted"),
              std::string::npos);
}

// The interrupt helper fails, with what qvrun printed, instead of going on when the run never
// begins; the process is reaped.
TEST(QvrunRunTest, InterruptOfARunThatNeverBeginsFails) {
    ProcessResult result;
    // Without --model qvrun ends at once with a usage error. The helper's verdict is stored and
    // not asserted, because here its failure is the expected result.
    const ::testing::AssertionResult interrupted = runInterrupted({"run"}, result);
    EXPECT_FALSE(interrupted);
    EXPECT_NE(std::string(interrupted.message()).find("qvrun ended before its run began"),
              std::string::npos)
        << interrupted.message();
    // The helper's message has to pass on qvrun's own words, so that a test that fails this way
    // shows the cause.
    EXPECT_NE(std::string(interrupted.message()).find("--model is required"), std::string::npos)
        << interrupted.message();
    // The exit code has to be -1, which no exited process can report, so a failed start cannot be
    // taken for a finished run.
    EXPECT_EQ(result.exitCode, -1) << "nothing was waited for";
}

/// The sample classifier copied into HOME with a fake-plug-in side file, and a simulator
/// configuration with short device times; returns the model path.
std::string writeBenchModel() {
    const fs::path home(std::getenv("HOME"));
    // An existing folder is no error here, and the copies below overwrite, so the function can be
    // called again in the same HOME.
    fs::create_directories(home / "bench");
    for (const char* file : {"model.axsim", "manifest.json"}) {
        fs::copy_file(fs::path(QV_MODELS_DIR) / "resnet50-sim" / file, home / "bench" / file,
                      fs::copy_options::overwrite_existing);
    }
    // The fake's settings go into a file beside the model, so the copied sample stays byte for
    // byte what the simulator library reads in the direct loop.
    std::ofstream(home / "bench" / "fake_plugin.json") << R"({"fake_scores": 5})";
    // This file lies outside the model's folder and takes effect through AXSIM_CONFIG, which the
    // caller has to set.
    std::ofstream(home / "axsim.json") << R"({"device_time_scale": 0.1})";
    return (home / "bench" / "model.axsim").string();
}

TEST(QvrunBenchTest, BothRatesTheirRatioAndLatencyUnderLoad) {
    const std::string model = writeBenchModel();
    // runQvrun takes the setting as one string with the value in quotes, unlike spawnQvrun above,
    // which gets a list of unquoted ones.
    const std::string environment =
        "AXSIM_CONFIG='" + std::string(std::getenv("HOME")) + "/axsim.json'";
    // The plug-in and the vendor library are separate: the fake serves the first measurement, the
    // simulator library the direct loop it is compared with.
    const auto result =
        runQvrun({"bench", "--plugin", FAKE_PLUGIN_PATH, "--vendor-library", AXSIM_LIBRARY_PATH,
                  "--model", model, "--frames", "400", "--latency-at", "0.5,0.9", "--no-progress"},
                 environment);
    ASSERT_EQ(result.exitCode, 0) << result.err << result.out;
    // Fixed figures can be worked out: 4 units at 0.125 ms each give 4 / 0.000125 = 32000
    // frames/s, and 4 cores with 3 threads each give 12 threads. The two load lines come from 0.5
    // and 0.9 in --latency-at. The sign before a device time difference may be either, as it
    // depends on the measurement.
    for (const char* pattern :
         {"Through the plug-in:  [0-9.]+ frames/s \\(400 succeeded, 0 failed; latency p50",
          "Direct vendor loop:   [0-9.]+ frames/s \\(12 threads on 1 card, 3 per core, "
          "pre-padded buffers, 0 failed; [0-9.]+ us CPU per frame\\)",
          "Ratio plug-in/direct: [0-9]+\\.[0-9]{4}\n",
          "Ideal:                32000.0 frames/s \\(4 units at 0.125 ms device time\\); "
          "plug-in [0-9.]+, direct [0-9.]+ of it\n",
          "At 50% of the direct rate \\([0-9.]+ frames/s offered\\): latency p50 [0-9.]+ ms "
          "\\(device time [+-] [0-9.]+ ms\\), p99 [0-9.]+ ms \\(device time [+-] [0-9.]+ ms\\)",
          "At 90% of the direct rate"}) {
        EXPECT_TRUE(std::regex_search(result.out, std::regex(pattern))) << pattern << "\nin\n"
                                                                        << result.out;
    }

    // --latency-at 0 asks for no measurement under load, which is why latency_at_load has to be
    // empty at the end.
    const auto json = runQvrun(
        {"bench", "--plugin", FAKE_PLUGIN_PATH, "--vendor-library", AXSIM_LIBRARY_PATH, "--model",
         model, "--frames", "200", "--latency-at", "0", "--json", "--no-progress"},
        environment);
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const auto document = nlohmann::json::parse(json.out);
    EXPECT_EQ(document.at("through_plugin").at("frames").at("succeeded"), 200);
    EXPECT_EQ(document.at("direct").at("frames"), 200);
    // Three frames in flight per unit, so three runs asked for per core.
    EXPECT_EQ(document.at("in_flight_total"), 12);
    EXPECT_EQ(document.at("direct").at("cores"), 4);
    EXPECT_EQ(document.at("direct").at("threads"), 12);
    // No --warmup is given: bench adds 16 warm-up frames of its own, and the 200 succeeded frames
    // do not include them.
    EXPECT_EQ(document.at("through_plugin").at("warmup").at("submitted"), 16);
    const double ratio = document.at("ratio").get<double>();
    // The ratio has to come from the same unrounded rates that the document holds. A ratio taken
    // from the printed figures would miss by more than the few last digits EXPECT_DOUBLE_EQ
    // allows.
    EXPECT_DOUBLE_EQ(ratio, document.at("through_plugin").at("frames_per_second").get<double>() /
                                document.at("direct").at("frames_per_second").get<double>());
    EXPECT_TRUE(document.at("latency_at_load").empty());
}

// The direct loop comes after the plug-in's frames; a library it cannot use is told before them.
TEST(QvrunBenchTest, VendorLibraryMissingIsOneLineBeforeAnyFrame) {
    const std::string model = writeBenchModel();
    // The first path is the one bench tries when no library is named, so this round passes holds
    // only on a machine where that library is not installed. The second is given explicitly.
    for (const std::string library :
         {"/opt/axelera/runtime-1.3.1-1/lib/libaxruntime.so", "/nonexistent.so"}) {
        std::vector<std::string> arguments = {"bench",   "--plugin",     FAKE_PLUGIN_PATH,
                                              "--model", model,          "--frames",
                                              "8",       "--no-progress"};
        // The option is added for the second path alone; the first round has to reach its path
        // without being told.
        if (library == "/nonexistent.so") {
            arguments.insert(arguments.end(), {"--vendor-library", library});
        }
        const auto result = runQvrun(arguments);
        EXPECT_EQ(result.exitCode, 1);
        // The loop's line, then the report of the back end's binding, joined into one.
        const std::string report =
            "[ERROR]Operation failed: Axelera runtime error: Failed to load library: " + library +
            ": cannot open shared object file: No such file or directory";
        // The path appears twice, once from qvrun's own line and once from the report joined to
        // it, and both must name the library that was tried.
        EXPECT_EQ(result.err,
                  "qvrun: cannot load vendor library " + library + ": " + report + "\n");
        EXPECT_EQ(result.out, "") << "frames ran first";
    }
}

// The path is tried out before the measurement, so a long benchmark is not run only to lose its
// report at the end. The empty stdout is the proof that nothing ran.
TEST(QvrunBenchTest, ReportIntoAMissingFolderIsToldBeforeAnyFrame) {
    const std::string model = writeBenchModel();
    const auto result = runQvrun({"bench", "--plugin", FAKE_PLUGIN_PATH, "--vendor-library",
                                  AXSIM_LIBRARY_PATH, "--model", model, "--frames", "8", "--report",
                                  "/nonexistent/dir/x.json", "--no-progress"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err,
              "qvrun: cannot write the report file /nonexistent/dir/x.json: No such file or "
              "directory\n");
    EXPECT_EQ(result.out, "") << "frames ran first";
}

}  // namespace
