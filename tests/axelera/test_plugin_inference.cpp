// Frames through the plug-in on the simulator, as a host submits them: outputs checked against
// an independent recomputation, device selection, model switching, every failure text, exactly
// one callback per frame under load, and release with frames in flight.

#include "plugin_host_fixture.h"

#include "eventually.h"
#include "nested_json.h"
#include "planted_file.h"
#include "qv_file_utilities.h"
#include "qv_json_helpers.h"
#include "sim_checksum.h"
#include "sim_model_file.h"
#include "test_files.h"
#include "text_search.h"

#include <sys/stat.h>

#include <filesystem>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

namespace axelera_test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Shares two helpers among the tests below. copyModel writes a model whose output can be predicted
// without knowing the device's arithmetic, and runOne turns the asynchronous call into a plain one
// that returns the finished frame. The base fixture gives them writeModel and the folder that the
// model files go into.
class InferenceTest : public PluginTest {
  protected:
    // A copy model: the device output is the padded device input, so the host output must equal
    // the host input whenever padding and de-padding are each other's inverse.
    std::string copyModel(const std::string& name, std::vector<size_t> deviceShape,
                          std::vector<size_t> padding, json dequantize = json::array({{1.0, 0}})) {
        // The same padding is given for input and output, so what is added on the way in has to be
        // cut off again on the way out. With device shape 1x4x4x4 and one trailing channel of
        // padding, the host sees 1x4x4x3 on both sides.
        return writeModel(name, {{deviceShape}}, {{deviceShape, {{"op", "copy"}}}},
                          {{"n_padded_ch_inputs", {padding}},
                           {"n_padded_ch_outputs", {padding}},
                           {"dequantize_params", dequantize}});
    }

    // Submits one frame of `bytes` (host shape `shape`) and waits for its callback.
    Completion runOne(QV::RuntimeAgentIf* agent, std::vector<uint8_t> bytes,
                      std::vector<size_t> shape, const json& params = metisParams(),
                      int32_t job = 0, int32_t frame = 0) {
        // The collector is local to the call and the wait below ends before it goes out of scope.
        // The plug-in's thread therefore has a live collector to report to when the frame finishes
        // in time.
        CompletionCollector collector;
        QV::BasicTensorVector inputs;
        // The tensor points into `bytes` and holds no copy. `bytes` is a by-value parameter for
        // that reason: it belongs to this call and stays in place while the frame is read.
        inputs.push_back(externalTensor(bytes, std::move(shape)));
        QV::RuntimeAgentIf::TaskInfo info;
        info.job = job;
        info.frame = frame;
        // The opaque value travels with the frame and comes back in its callback. The collector
        // files completions under it, so the 1 set here has to match the key used to fetch the
        // result below.
        info.opaque = 1;
        agent->forwardAsync(std::move(inputs), std::move(info), QV::ModelParamsReadAccess(&params),
                            collector.callback());
        EXPECT_TRUE(collector.waitFor(1));
        Completion completion = std::move(collector.byOpaque()[1].front());
        return completion;
    }

    // An agent can be made and configured before its model file is known to be usable. The tests
    // rely on this: a bad path, a bad manifest or an empty model name shows up in the frame's
    // report and not here. The caller has to hand the agent back with freeRuntimeAgent.
    QV::RuntimeAgentIf* configuredAgent(const std::string& modelPath) {
        QV::RuntimeAgentIf* agent = plugin().createRuntimeAgent(modelPath.c_str());
        // A null document sets nothing at agent level. Device type and mask go with each frame's
        // own parameters instead, which lets one agent be steered to different cores from frame to
        // frame.
        const json none;
        agent->Configure(QV::ModelParamsReadAccess(&none));
        return agent;
    }
};

// Fills a buffer so that neighbouring bytes differ and misplaced data shows up in a comparison.
// Because 31 is odd, the values repeat only after 256 bytes. With seed 7 the bytes start 7, 38,
// 69, and byte 9 wraps from 286 to 30.
std::vector<uint8_t> pattern(size_t size, uint8_t seed = 7) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 31 + seed);
    }
    return bytes;
}

// Copies the tensor's bytes into a vector so that whole outputs can be compared with ==.
// byteSize() gives the length, so an output with too many or too few bytes fails the comparison as
// well.
std::vector<uint8_t> outputBytes(const QV::BasicTensor& tensor) {
    const auto* data = static_cast<const uint8_t*>(tensor.data);
    return std::vector<uint8_t>(data, data + tensor.byteSize());
}

// Follows one frame through the full path: a padding channel is added, the codes are shifted to
// signed, the device copies them, and both steps are undone. It also checks the metadata a host
// depends on, namely name, id, shape, element type and quantization.
TEST_F(InferenceTest, RgbFrameComesBackUnchangedThroughPadAndDepad) {
    // The eight padding numbers are before and after pairs, one pair for each dimension. Only the
    // last is 1, so the fourth channel of the device shape is padding and the host frame is
    // 1x4x4x3, which is 48 bytes.
    const std::string model =
        copyModel("rgb", {1, 4, 4, 4}, {0, 0, 0, 0, 0, 0, 0, 1}, json::array({{0.5, -3.7}}));
    QV::RuntimeAgentIf* agent = configuredAgent(model);
    const std::vector<uint8_t> input = pattern(48);
    Completion result = runOne(agent, input, {1, 4, 4, 3});
    // The agent goes back before the first ASSERT, because a failing ASSERT leaves the test at
    // once and would skip the release. It also means the outputs checked below have to stay
    // readable after their agent is gone.
    plugin().freeRuntimeAgent(agent);

    EXPECT_EQ(result.info.errorMessage, "");
    ASSERT_EQ(result.outputs.tensors.size(), 1u);
    const QV::BasicTensor& output = result.outputs.tensors[0];
    EXPECT_EQ(output.name, "postprocessed_tensor");
    EXPECT_EQ(output.id, 0);
    EXPECT_EQ(output.shape, (std::vector<size_t>{1, 4, 4, 3}));
    EXPECT_EQ(*output.element_type, typeid(uint8_t));
    EXPECT_EQ(outputBytes(output), input);
    ASSERT_EQ(output.quant_params.scales.size(), 1u);
    EXPECT_EQ(output.quant_params.axis, -1);
    // 0.5 has an exact float form, so the scale can be compared for equality even if it passed
    // through a float on its way from the manifest.
    EXPECT_EQ(output.quant_params.scales[0].scale, static_cast<double>(0.5f));
    // The manifest's zero point -3.7 is cut to -3 and then moved by 128 into the unsigned range,
    // which gives 125. Rounding to the nearest integer would give -4 and so 124, and this line
    // would catch that.
    EXPECT_EQ(output.quant_params.scales[0].zero_point, 125);
    EXPECT_TRUE(result.info.details.contains("CoreInferenceDuration_ms"));
}

TEST_F(InferenceTest, GeneralPaddingRoundTrips) {
    // Padding here sits inside the image and not at the end of each pixel. Height 6 loses one row
    // on each side and width 8 loses two columns on each side, leaving 4x4x3 or 48 bytes. A copy
    // that handled only trailing channel padding would return the wrong bytes.
    const std::string model = copyModel("general", {1, 6, 8, 3}, {0, 0, 1, 1, 2, 2, 0, 0});
    QV::RuntimeAgentIf* agent = configuredAgent(model);
    const std::vector<uint8_t> input = pattern(48, 3);
    Completion result = runOne(agent, input, {1, 4, 4, 3});
    plugin().freeRuntimeAgent(agent);
    ASSERT_EQ(result.info.errorMessage, "");
    EXPECT_EQ(outputBytes(result.outputs.tensors[0]), input);
    // copyModel's default zero point is 0 on the device's signed scale, which becomes 128 for the
    // host's unsigned codes.
    EXPECT_EQ(result.outputs.tensors[0].quant_params.scales[0].zero_point, 128);
}

// A copy model can't show a mistake that the input and output steps make in opposite directions,
// since the two cancel out. Here the device returns a checksum of what it received, and the test
// builds that device buffer itself, so the input side is checked on its own.
TEST_F(InferenceTest, ChecksumOutputMatchesAnIndependentlyPaddedBuffer) {
    // Input and output have different paddings. The input gains one channel, so 1x3x5x3 becomes
    // 1x3x5x4, while the output loses its last 6 of 16 values and reaches the host as 10.
    const std::string model =
        writeModel("checksum", {{{1, 3, 5, 4}}}, {{{1, 1, 1, 16}, {{"op", "checksum"}}}},
                   {{"n_padded_ch_inputs", {{0, 0, 0, 0, 0, 0, 0, 1}}},
                    {"n_padded_ch_outputs", {{0, 0, 0, 0, 0, 0, 0, 6}}},
                    {"dequantize_params", {{0.25, 2}}}});
    QV::RuntimeAgentIf* agent = configuredAgent(model);
    const std::vector<uint8_t> input = pattern(45, 11);
    Completion result = runOne(agent, input, {1, 3, 5, 3});
    plugin().freeRuntimeAgent(agent);
    ASSERT_EQ(result.info.errorMessage, "");

    std::vector<uint8_t> device;
    for (size_t pixel = 0; pixel < 15; ++pixel) {
        for (size_t c = 0; c < 3; ++c) {
            // Flipping the top bit turns an unsigned host code into the signed device code 128
            // lower. Host 0 becomes 0x80, which is -128, and host 128 becomes 0.
            device.push_back(static_cast<uint8_t>(input[pixel * 3 + c] ^ 0x80));
        }
        // The channel added to each pixel holds 127. The checksum covers these 15 bytes too, so a
        // plug-in that filled the padding with another value would fail the comparison.
        device.push_back(127);
    }
    const uint64_t checksum = QVTest::simulatorChecksum({device});
    std::vector<uint8_t> expected;
    for (size_t j = 0; j < 10; ++j) {
        // The checksum has 64 bits and is laid out low byte first, starting again after 8 bytes,
        // so output values 8 and 9 repeat values 0 and 1. The final flip is the signed to unsigned
        // shift that the plug-in applies to outputs: a device byte 0x05 reaches the host as 0x85.
        expected.push_back(static_cast<uint8_t>(((checksum >> (8 * (j % 8))) & 0xff) ^ 0x80));
    }
    EXPECT_EQ(result.outputs.tensors[0].shape, (std::vector<size_t>{1, 1, 1, 10}));
    EXPECT_EQ(outputBytes(result.outputs.tensors[0]), expected);
    EXPECT_EQ(result.outputs.tensors[0].quant_params.scales[0].zero_point, 130);
}

// One row of the table that FailureTest runs. A row describes the model on disk, the faults the
// simulator injects, the frame the host sends and the one line the report has to contain.
// `hostBytes` is separate from `hostShape` so that a row can send a buffer that doesn't fit its
// shape.
struct FailureCase {
    const char* name;
    json inputs;    // simulator input tensors
    json outputs;   // simulator output tensors
    json manifest;  // null: no manifest file
    json faults;
    std::vector<size_t> hostShape;
    size_t hostBytes;
    const char* expected;  // the report's message text
};

// Turns the short JSON form used in the tables into simulator tensors. The shape is required, and
// at() throws without it. The rest falls back to 8 bits, signed and no compute rule, so a row
// spells out only what it wants to be different.
std::vector<SimTensor> tensorsOf(const json& list) {
    std::vector<SimTensor> tensors;
    for (const json& entry : list) {
        SimTensor tensor;
        tensor.shape = entry.at("shape").get<std::vector<size_t>>();
        tensor.bits = entry.value("bits", 8);
        tensor.kind = entry.value("kind", std::string("signed"));
        tensor.compute = entry.value("compute", json());
        tensors.push_back(tensor);
    }
    return tensors;
}

// These constants have to stay above kFailureCases. Objects at namespace scope in one source file
// are initialised in the order they are defined, and the table copies these values while it is
// being built.
const json kPad1 = {0, 0, 0, 0, 0, 0, 0, 1};
// json::array keeps the outer list an array. Left to itself, the JSON library reads a braced list
// of pairs that start with a string as an object, and tensorsOf needs a list with one object per
// tensor.
const json kRgbIn = json::array({{{"shape", {1, 4, 4, 4}}}});
const json kRgbOut = json::array({{{"shape", {1, 4, 4, 4}}, {"compute", {{"op", "copy"}}}}});
const json kRgbManifest = {{"n_padded_ch_inputs", {kPad1}}, {"n_padded_ch_outputs", {kPad1}}};

// Apart from its own defect, a row aims to be valid, so the report can be tied to one check. The
// wrong shape 1x3x4x4 still has 48 bytes and gets past a pure size check, while buffer_too_small
// keeps the right shape and sends 47 bytes. The run_failure text contains job=3 and frame=5, which
// have to stay equal to the numbers that the FailureTest body submits.
const FailureCase kFailureCases[] = {
    {"shape",
     kRgbIn,
     kRgbOut,
     kRgbManifest,
     nullptr,
     {1, 3, 4, 4},
     48,
     "Axelera runtime error: Axelera model expected input shape: 1x4x4x3. Recieved shape: "
     "1x3x4x4."},
    {"instance",
     kRgbIn,
     kRgbOut,
     kRgbManifest,
     {{"load_instance_error", "no free core"}},
     {1, 4, 4, 3},
     48,
     "Axelera runtime error: Model loading onto Axelera device failed"},
    {"uint8_input",
     json::array({{{"shape", {1, 4, 4, 4}}, {"kind", "unsigned"}}}),
     kRgbOut,
     kRgbManifest,
     nullptr,
     {1, 4, 4, 3},
     48,
     "Axelera runtime error: Axelera models with inputs of data type uint8_t are not supported. "
     "Supported types: [int8_t]."},
    {"float16_output",
     kRgbIn,
     json::array({{{"shape", {1, 4, 4, 4}}, {"bits", 16}, {"kind", "float"}}}),
     kRgbManifest,
     nullptr,
     {1, 4, 4, 3},
     48,
     "Axelera runtime error: Axelera model output: 16-bit floats are not supported. Supported "
     "types: [32, 64]"},
    {"output_rank",
     kRgbIn,
     json::array({{{"shape", {1, 16}}, {"compute", {{"op", "copy"}}}}}),
     {{"n_padded_ch_inputs", {kPad1}}},
     nullptr,
     {1, 4, 4, 3},
     48,
     "Axelera runtime error: Output tensor 0 is not a 4d shape in format of AxBxCxD. Actual "
     "shape: 1x16"},
    {"input_padding_length",
     kRgbIn,
     kRgbOut,
     {{"n_padded_ch_inputs", {{0, 0, 0, 0, 0, 0, 1}}}},
     nullptr,
     {1, 4, 4, 3},
     48,
     "Axelera runtime error: Input padding vector for Axelera models must be length=8. Actual "
     "length: 7"},
    {"output_padding_length",
     kRgbIn,
     kRgbOut,
     {{"n_padded_ch_inputs", {kPad1}}, {"n_padded_ch_outputs", {{0, 0, 0, 0, 0, 0, 0, 0, 1}}}},
     nullptr,
     {1, 4, 4, 3},
     48,
     "Axelera runtime error: Output padding vector for Axelera models must be length=8. Actual "
     "length: 9"},
    {"run_failure",
     kRgbIn,
     kRgbOut,
     kRgbManifest,
     {{"run", {{{"every", 1}, {"error", "core on fire"}}}}},
     {1, 4, 4, 3},
     48,
     "Axelera runtime error: Failed to run model instance on task = [job=3, frame=5, "
     "task_id=0]. Last error message from device:\ncore on fire"},
    {"buffer_too_small",
     kRgbIn,
     kRgbOut,
     kRgbManifest,
     nullptr,
     {1, 4, 4, 3},
     47,
     "Axelera runtime error: Input tensor 0 holds 47 bytes (element_count x element_size), its "
     "shape 1x4x4x3 needs 48."},
};

// Joins the helpers of InferenceTest with GoogleTest's parameter access, so each table row runs as
// a separate test with its own fixture.
class FailureTest : public InferenceTest, public ::testing::WithParamInterface<FailureCase> {};

// Whatever stage the frame fails at, be it model load, input check or run, the host should see the
// same thing: a callback with no tensors, a report, and its own job and frame numbers so that it
// can tell which frame was lost.
TEST_P(FailureTest, FrameGetsOneCallbackWithTheReport) {
    const FailureCase& c = GetParam();
    const std::string model =
        writeModel(c.name, tensorsOf(c.inputs), tensorsOf(c.outputs), c.manifest, c.faults);
    QV::RuntimeAgentIf* agent = configuredAgent(model);
    std::vector<uint8_t> bytes = pattern(c.hostBytes);
    Completion result = runOne(agent, bytes, c.hostShape, metisParams(), 3, 5);
    plugin().freeRuntimeAgent(agent);
    EXPECT_TRUE(result.outputs.tensors.empty());
    // The newlines around the expected text make it match a whole line of the report. A message
    // with extra words before or after it would not be found.
    EXPECT_NE(result.info.errorMessage.find(std::string("\n") + c.expected + "\n"),
              std::string::npos)
        << result.info.errorMessage;
    // rfind with start position 0 can match only at the beginning, so a result of 0 means that the
    // report starts with this marker.
    EXPECT_EQ(result.info.errorMessage.rfind("[ERROR]", 0), 0u) << result.info.errorMessage;
    EXPECT_EQ(result.info.job, 3);
    EXPECT_EQ(result.info.frame, 5);
}

// The row's name becomes the last part of the test's name. GoogleTest accepts only letters, digits
// and underscores there and wants each name once, so new rows have to follow that. The same name
// is passed to writeModel.
INSTANTIATE_TEST_SUITE_P(Reports, FailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// Inputs that would make the copy read out of bounds are refused with their own reports.
TEST_F(InferenceTest, UnusableHostInputsAreRefused) {
    const std::string model =
        writeModel("inputs", tensorsOf(kRgbIn), tensorsOf(kRgbOut), kRgbManifest);
    QV::RuntimeAgentIf* agent = configuredAgent(model);
    std::vector<uint8_t> bytes = pattern(96);
    struct Case {
        const char* name;
        // Receives a correct 1x4x4x3 input and spoils one thing in it, so each case differs from a
        // working frame in a single respect.
        std::function<void(QV::BasicTensorVector&)> shape;
        const char* expected;
    };
    const Case cases[] = {
        {"no_tensor", [](QV::BasicTensorVector& inputs) { inputs.clear(); },
         "Axelera runtime error: Axelera model expects 1 input tensors. Received: 0."},
        {"no_buffer", [](QV::BasicTensorVector& inputs) { inputs[0].data = nullptr; },
         "Axelera runtime error: Input tensor 0 has no data buffer."},
        {"wide_elements",
         [](QV::BasicTensorVector& inputs) {
             // 24 elements of 2 bytes make the same 48 bytes that the shape needs. The total size
             // is therefore right, and only a check of the element width can refuse the frame.
             inputs[0].element_size = 2;
             inputs[0].element_count = 24;
         },
         "Axelera runtime error: Input tensor 0 has elements of 2 bytes. Supported: elements of "
         "one byte (uint8_t)."},
    };
    for (const Case& c : cases) {
        CompletionCollector collector;
        QV::BasicTensorVector inputs;
        inputs.push_back(externalTensor(bytes, {1, 4, 4, 3}));
        c.shape(inputs);
        const json params = metisParams();
        agent->forwardAsync(std::move(inputs), QV::RuntimeAgentIf::TaskInfo{},
                            QV::ModelParamsReadAccess(&params), collector.callback());
        ASSERT_TRUE(collector.waitFor(1));
        // These frames go out with a default TaskInfo, and their completions are filed under
        // opaque 0.
        const Completion& result = collector.byOpaque()[0].front();
        EXPECT_NE(result.info.errorMessage.find(std::string("\n") + c.expected + "\n"),
                  std::string::npos)
            << c.name << ": " << result.info.errorMessage;
    }
    plugin().freeRuntimeAgent(agent);

    // An empty path doesn't stop the agent from being created or configured. The frame is where
    // the missing name is reported, through the callback like other failures.
    QV::RuntimeAgentIf* unnamed = configuredAgent("");
    Completion result = runOne(unnamed, pattern(48), {1, 4, 4, 3});
    plugin().freeRuntimeAgent(unnamed);
    EXPECT_NE(result.info.errorMessage.find(
                  "\nAxelera runtime error: The task names no model (empty model path)\n"),
              std::string::npos)
        << result.info.errorMessage;
}

// What a model folder's files may turn out to be. Before, a FIFO blocked the core's thread in
// its open for ever (and `cleanupPlugin` with it), /dev/zero was read until memory ran out.
struct PlantedFile {
    // Goes into the model's folder name and into the failure messages, so it should be usable as
    // part of a path and different in each row.
    const char* label;
    QVTest::Planted planted;
    const char* reason;  // null: the size limit's text
};

const PlantedFile kPlantedFiles[] = {
    {"Fifo", QVTest::Planted::Fifo, ": not a regular file"},
    {"LinkToDevZero", QVTest::Planted::LinkToDevZero, ": not a regular file"},
    {"TooLarge", QVTest::Planted::SizedFile, nullptr},
};

// Builds the end of the expected message. The limit is a parameter because manifests and model
// files have different maximum sizes; a row without a fixed reason gets the text that names the
// limit in bytes.
std::string reasonFor(const PlantedFile& file, size_t limit) {
    return file.reason != nullptr ? file.reason
                                  : ": larger than " + std::to_string(limit) + " bytes";
}

TEST_F(InferenceTest, AManifestThatIsNoRegularFileOrTooLargeFailsTheFrameWithoutHanging) {
    for (const PlantedFile& file : kPlantedFiles) {
        // The model starts out complete and valid, and only then is its manifest replaced. The
        // planted file is thus the only thing that can make the frame fail.
        const std::string model = writeModel(std::string("manifest_") + file.label,
                                             tensorsOf(kRgbIn), tensorsOf(kRgbOut), kRgbManifest);
        const std::string manifest =
            (folder / ("manifest_" + std::string(file.label)) / "manifest.json").string();
        // The size is one byte over the maximum, the smallest file that has to be refused, so a
        // limit check that is off by one is noticed.
        ASSERT_TRUE(
            QVTest::plantFile(manifest, file.planted, QV::FileHelper::manifestMaxBytes + 1, "{}"));
        QV::RuntimeAgentIf* agent = configuredAgent(model);
        const Completion failed = runOne(agent, pattern(48), {1, 4, 4, 3});
        plugin().freeRuntimeAgent(agent);
        EXPECT_TRUE(failed.outputs.tensors.empty()) << file.label;
        const std::string expected = "\nError reading file " + manifest +
                                     reasonFor(file, QV::FileHelper::manifestMaxBytes) + "\n";
        EXPECT_NE(failed.info.errorMessage.find(expected), std::string::npos)
            << file.label << ": " << failed.info.errorMessage;
    }
    // Returns: no core is stuck in an open.
    plugin().cleanupPlugin();
}

TEST_F(InferenceTest, AModelFileThatIsNoRegularFileOrTooLargeIsRefusedWithoutHanging) {
    for (const PlantedFile& file : kPlantedFiles) {
        const std::string model = writeModel(std::string("model_") + file.label, tensorsOf(kRgbIn),
                                             tensorsOf(kRgbOut), kRgbManifest);
        // This time the model file is the planted one and the manifest stays good. The same three
        // kinds are used, but the size is measured against the larger subject's own constant,
        // modelFileMaxBytes.
        ASSERT_TRUE(
            QVTest::plantFile(model, file.planted, QV::FileHelper::modelFileMaxBytes + 1, "{}"));
        const std::string expected = "\nError reading file " + model +
                                     reasonFor(file, QV::FileHelper::modelFileMaxBytes) + "\n";
        // The library opens the model by name on the core's thread: the name must not reach it.
        QV::RuntimeAgentIf* agent = configuredAgent(model);
        const Completion failed = runOne(agent, pattern(48), {1, 4, 4, 3});
        plugin().freeRuntimeAgent(agent);
        EXPECT_NE(failed.info.errorMessage.find(expected), std::string::npos)
            << file.label << ": " << failed.info.errorMessage;
    }
    plugin().cleanupPlugin();
}

// The model's name is replaced by a FIFO after the plug-in checked the file and before the
// library opens it: the library reads the file that was checked (before, a core hung in open()).
TEST_F(InferenceTest, AModelFileSwappedForAFifoAfterItsCheckIsReadAsChecked) {
    const std::string model = copyModel("swapped", {1, 4, 4, 4}, {0, 0, 0, 0, 0, 0, 0, 1});
    const fs::path release = folder / "release";
    const fs::path config = folder / "stalling-axsim.json";
    // The simulator's model load is made to pause until the file `release` exists, and the file
    // release.waiting shows that the pause has been reached. Together they open a fixed window
    // between the plug-in's check and the library's read, so the test needs no guessed sleep.
    QVTest::writeJsonFile(config, {{"cards", {{{"name", "metis-0:1:0"}}}},
                                   {"device_time_scale", 0.0},
                                   {"load_stall", {{"until_file", release.string()}}}});
    // The runtime is released before the environment variable changes, so that the next agent and
    // its frame work with the stalling configuration and not with one that was read earlier.
    plugin().cleanupPlugin();
    ::setenv("AXSIM_CONFIG", config.c_str(), 1);
    QV::RuntimeAgentIf* agent = configuredAgent(model);

    const std::vector<uint8_t> input = pattern(48);
    // The frame reads from `bytes` while the test keeps `input` as the reference for the final
    // comparison. Both have to live until the callback, since the tensor only points at the
    // buffer.
    std::vector<uint8_t> bytes = input;
    QV::BasicTensorVector inputs;
    inputs.push_back(externalTensor(bytes, {1, 4, 4, 3}));
    CompletionCollector collector;
    const json params = metisParams(1);
    agent->forwardAsync(std::move(inputs), QV::RuntimeAgentIf::TaskInfo{},
                        QV::ModelParamsReadAccess(&params), collector.callback());
    // The load waits, the file checked; now the name becomes a FIFO.
    ASSERT_TRUE(QVTest::eventually([&] { return fs::exists(release.string() + ".waiting"); }));
    // A rename changes the name and leaves the file itself alone, so whoever already has it open
    // goes on reading the checked content. It also frees the old name for the FIFO made next.
    fs::rename(model, folder / "checked.axsim");
    ASSERT_EQ(::mkfifo(model.c_str(), 0600), 0);
    // Creating this file lets the load continue. It has to come after the swap; before it, the
    // library could finish reading the proper file and the test would prove nothing.
    QVTest::writeFile(release, "");

    // The result is stored and not asserted, because leaving the test here would skip the step
    // that frees a blocked reader.
    const bool back = collector.waitFor(1);
    if (!back) {
        // A reader blocked in the FIFO's open: a writer lets it go, so that the release of the
        // plug-in below can end.
        std::ofstream(model) << "";
    }
    EXPECT_TRUE(back) << "the library opened the model by its name";
    // When the first wait already succeeded this returns at once. When it didn't, the writer above
    // has released the reader, and the callback gets a second chance to arrive before the result
    // is read.
    ASSERT_TRUE(collector.waitFor(1));
    const Completion& done = collector.byOpaque()[0].front();
    EXPECT_EQ(done.info.errorMessage, "");
    ASSERT_EQ(done.outputs.tensors.size(), 1u);
    EXPECT_EQ(outputBytes(done.outputs.tensors[0]), input);
    plugin().freeRuntimeAgent(agent);
    plugin().cleanupPlugin();
}

TEST_F(InferenceTest, ADataFolderOthersMayWriteGetsNoDiagnosticsFilesAndFramesAreServed) {
    // Made when the plug-in was loaded; opened up for everyone afterwards.
    const std::filesystem::path data =
        std::filesystem::path(std::getenv("HOME")) / ".local/share/Quorvex";
    std::filesystem::create_directories(data);
    // chmod sets the mode as given, whereas a mode passed when a folder is created is reduced by
    // the process's umask. The folder is thus writable by everyone whatever the umask is.
    ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
    const std::string good =
        writeModel("good", tensorsOf(kRgbIn), tensorsOf(kRgbOut), kRgbManifest);
    // A null manifest means that no manifest file is written, so frames for this model fail on
    // load. That gives the plug-in an error it would otherwise record on disk.
    const std::string bare = writeModel("bare", tensorsOf(kRgbIn), tensorsOf(kRgbOut), nullptr);
    QV::RuntimeAgentIf* served = configuredAgent(good);
    QV::RuntimeAgentIf* failing = configuredAgent(bare);
    const std::vector<uint8_t> input = pattern(48);
    const Completion result = runOne(served, input, {1, 4, 4, 3});
    // An error report, which would be logged and traced.
    const Completion failed = runOne(failing, input, {1, 4, 4, 3});
    plugin().freeRuntimeAgent(served);
    plugin().freeRuntimeAgent(failing);
    // The plug-in is released before the folder is searched, so that anything it would write while
    // shutting down is also seen.
    plugin().cleanupPlugin();
    ::chmod(data.c_str(), 0755);

    EXPECT_EQ(result.info.errorMessage, "");
    ASSERT_EQ(result.outputs.tensors.size(), 1u);
    EXPECT_EQ(outputBytes(result.outputs.tensors[0]), input);
    EXPECT_NE(failed.info.errorMessage.find("\nError reading file "), std::string::npos)
        << failed.info.errorMessage;
    // Subfolders are accepted because they may have been there before the mode changed. Any other
    // kind of entry counts as a diagnostics file written into a folder that others can change.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
        EXPECT_TRUE(entry.is_directory()) << entry.path() << " was written";
    }
}

// A model that cannot be loaded keeps the system's message line and adds, on the next line, the
// model's path and the reason (the library's own text, or why the manifest could not be read).
TEST_F(InferenceTest, LoadFailuresNameTheModelAndTheReason) {
    // The expected lines are functions because they contain the model's path, which is known only
    // after `model` has run and written the files. The loop then passes the same path to the
    // plug-in and to both functions.
    struct Case {
        const char* name;
        std::function<std::string()> model;  // writes what the case needs; returns the path
        std::string identifier;
        std::function<std::string(const std::string&)> message;  // the line kept as written
        std::function<std::string(const std::string&)> detail;   // the line added
    };
    // Shared by the two cases in which the device library refuses the model. The first message
    // line is the same for them, and only the line after it tells which call failed and why.
    const auto loadFailed = [](const std::string&) {
        return std::string("Axelera runtime error: Model loading onto Axelera device failed");
    };
    const Case cases[] = {
        {"missing_model_file", [&] { return (folder / "nowhere" / "model.axsim").string(); },
         "Loading model failed", loadFailed,
         [](const std::string& path) {
             return "Axelera runtime error: Model " + path +
                    " on Axelera device 0: axr_load_model failed; the library said: model file '" +
                    path + "' cannot be read: No such file or directory";
         }},
        {"instance_refused",
         [&] {
             return writeModel("refused", tensorsOf(kRgbIn), tensorsOf(kRgbOut), kRgbManifest,
                               {{"load_instance_error", "no free core"}});
         },
         "Loading model failed", loadFailed,
         [](const std::string& path) {
             return "Axelera runtime error: Model " + path +
                    " on Axelera device 0: axr_load_model_instance failed; the library said: no "
                    "free core";
         }},
        {"folder_without_manifest",
         [&] { return writeModel("bare", tensorsOf(kRgbIn), tensorsOf(kRgbOut), nullptr); },
         "File reading failure",
         [](const std::string& path) {
             return "Error reading file " +
                    (std::filesystem::path(path).parent_path() / "manifest.json").string();
         },
         [](const std::string& path) {
             return "Axelera runtime error: Model " + path +
                    " has no readable \"manifest.json\" beside it: No such file or directory";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Files are written here and not when the table is built, so each case touches the folder
        // only when its turn comes.
        const std::string model = c.model();
        QV::RuntimeAgentIf* agent = configuredAgent(model);
        Completion failed = runOne(agent, pattern(48), {1, 4, 4, 3});
        plugin().freeRuntimeAgent(agent);
        EXPECT_TRUE(failed.outputs.tensors.empty());
        std::istringstream text(failed.info.errorMessage);
        std::vector<std::string> lines;
        // getline adds no empty entry for a newline at the very end of the text, so the count of
        // four below holds whether or not the report ends with one.
        for (std::string line; std::getline(text, line);) {
            lines.push_back(line);
        }
        // The report has a fixed layout of identifier, message, detail and source position. The
        // exact count is an ASSERT because the next checks index into the vector.
        ASSERT_EQ(lines.size(), 4u) << failed.info.errorMessage;
        EXPECT_EQ(lines[0], "[ERROR]" + c.identifier);
        EXPECT_EQ(lines[1], c.message(model));
        EXPECT_EQ(lines[2], c.detail(model));
        // Only the file name at the start of the position line is compared, so moving code within
        // that file doesn't break the test.
        EXPECT_EQ(lines[3].rfind("axelera_model.cpp: ", 0), 0u) << lines[3];
    }
}

TEST_F(InferenceTest, MissingManifestIsAReadErrorAndAFixedOneLoadsOnTheNextFrame) {
    const std::string model =
        writeModel("late_manifest", tensorsOf(kRgbIn), tensorsOf(kRgbOut), nullptr);
    QV::RuntimeAgentIf* agent = configuredAgent(model);
    const std::vector<uint8_t> input = pattern(48);
    // This failure must not be remembered. The second frame uses the same agent and path, so it
    // succeeds only if the plug-in tries the load again.
    Completion failed = runOne(agent, input, {1, 4, 4, 3});
    const std::string manifestPath = (folder / "late_manifest" / "manifest.json").string();
    EXPECT_NE(failed.info.errorMessage.find("\nError reading file " + manifestPath + "\n"),
              std::string::npos)
        << failed.info.errorMessage;

    // The stream is a temporary and closes at the end of this statement, so the whole manifest is
    // on disk before the next frame is submitted.
    std::ofstream(manifestPath) << kRgbManifest.dump();
    Completion retried = runOne(agent, input, {1, 4, 4, 3});
    plugin().freeRuntimeAgent(agent);
    EXPECT_EQ(retried.info.errorMessage, "");
    ASSERT_EQ(retried.outputs.tensors.size(), 1u);
    EXPECT_EQ(outputBytes(retried.outputs.tensors[0]), input);
}

// A model whose input needs no padding: with the defaults of a missing manifest its outputs would
// come back as the device's 16 codes instead of the model's 10, with scale 1 and zero point 128.
TEST_F(InferenceTest, ManifestThatIsNoObjectOrNestedTooDeepFailsTheFrame) {
    const std::string notAnObject =
        "Axelera runtime error: The manifest must be a JSON object; its top level is ";
    // The limit counts arrays and objects together, and this wording belongs to documents read
    // from text. Parameters handed over by the host get a similar message that names them instead,
    // as a later test checks.
    const std::string tooDeep =
        "JSON document too deeply nested: arrays and objects in the text go more than 256 levels "
        "deep; at most 256 are accepted";
    // The first four rows are valid JSON of the wrong kind, and the last two are nested beyond the
    // limit, once below a known key and once from the top. Both groups have to fail the frame;
    // neither may be treated like an empty manifest.
    const struct {
        const char* name;
        std::string manifest;
        std::string expected;
    } cases[] = {
        {"null", "null", notAnObject + "null."},
        {"array", "[]", notAnObject + "array."},
        {"string", R"("n_padded_ch_outputs")", notAnObject + "string."},
        {"number", "0", notAnObject + "number."},
        {"deep_list",
         R"({"n_padded_ch_outputs": )" +
             QVTest::nestedArrays(QVTest::kManifestBreakingNesting, "24") + "}",
         tooDeep},
        {"deep_top_level", QVTest::nestedArrays(QVTest::kManifestBreakingNesting), tooDeep},
    };
    for (const auto& c : cases) {
        // The device input is 1x4x4x3, just what the host sends, so the frame would run without
        // any padding information. A plug-in that ignored the bad manifest would deliver an
        // output, and the test would see it.
        const std::string model =
            writeModel(c.name, {{{1, 4, 4, 3}}}, {{{1, 1, 1, 16}, {{"op", "checksum"}}}}, nullptr);
        // The text is written directly because writeModel takes a parsed JSON value. Here the raw
        // text matters, above all the deeply nested one.
        std::ofstream(folder / c.name / "manifest.json") << c.manifest;
        QV::RuntimeAgentIf* agent = configuredAgent(model);
        Completion result = runOne(agent, pattern(48), {1, 4, 4, 3});
        plugin().freeRuntimeAgent(agent);
        EXPECT_TRUE(result.outputs.tensors.empty()) << c.name;
        EXPECT_NE(result.info.errorMessage.find("\n" + c.expected + "\n"), std::string::npos)
            << c.name << ": " << result.info.errorMessage;
    }
}

// The host may hold parameters nested as deep as it likes; the plug-in refuses to copy them
// before it takes anything from the caller.
TEST_F(InferenceTest, ParametersNestedBeyondTheLimitAreRefusedAndNothingIsTaken) {
    const std::string model = copyModel("deep_params", {1, 4, 4, 4}, {0, 0, 0, 0, 0, 0, 0, 1});
    QV::RuntimeAgentIf* agent = configuredAgent(model);
    std::vector<uint8_t> bytes = pattern(48);
    CompletionCollector collector;

    json params = metisParams();
    params["HOST"] = json::parse(QVTest::nestedArrays(QVTest::kStackBreakingNesting));
    QV::BasicTensorVector inputs;
    inputs.push_back(externalTensor(bytes, {1, 4, 4, 3}));
    QV::RuntimeAgentIf::TaskInfo info;
    info.opaque = 1;
    info.details = {{"host", "kept"}};
    try {
        agent->forwardAsync(std::move(inputs), std::move(info), QV::ModelParamsReadAccess(&params),
                            collector.callback());
        // Reached only if forwardAsync returned normally. The failure is not fatal, so the checks
        // after the block still run and show what happened to the caller's objects.
        ADD_FAILURE() << "parameters nested beyond the limit were accepted";
    } catch (const QV::QVException& error) {
        EXPECT_EQ(error.id, QV::QVErrorID::ErrBadParameter);
        EXPECT_NE(error.message.find("\nJSON document too deeply nested: arrays and objects in "
                                     "the model parameters go more than 256 levels deep; at most "
                                     "256 are accepted\n"),
                  std::string::npos)
            << error.message;
    }
    // std::move only permits the callee to take the objects. Since the call threw, the tensor
    // list, its data pointer and the details have to be as they were, which lets the host correct
    // its parameters and submit the same frame again.
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].data, bytes.data());
    EXPECT_EQ(info.details, (json{{"host", "kept"}}));

    // The parameter object itself is one level: 255 more are accepted.
    params["HOST"] = json::parse(QVTest::nestedArrays(255));
    // A new opaque value separates this accepted frame from the refused one. With 255 nested
    // arrays inside the parameter object the depth is 256, exactly at the limit, and the untouched
    // `inputs` and `info` from the first try are used again.
    info.opaque = 2;
    agent->forwardAsync(std::move(inputs), std::move(info), QV::ModelParamsReadAccess(&params),
                        collector.callback());
    ASSERT_TRUE(collector.waitFor(1));
    plugin().freeRuntimeAgent(agent);
    // A single completion for two calls shows that the refused frame was reported by the exception
    // alone. If it had also been called back, the host would see the same failure twice.
    EXPECT_EQ(collector.count(), 1u);
    ASSERT_EQ(collector.byOpaque()[2].size(), 1u);
    EXPECT_EQ(collector.byOpaque()[2].front().info.errorMessage, "");
}

TEST_F(InferenceTest, DeviceMaskChoosesTheCard) {
    // Card 1 fails every run, so a frame's outcome tells which card ran it.
    useCards({"good", "broken"}, {nullptr, {{"run", {{{"error", "card 1 fault"}}}}}});
    const std::string model = copyModel("mask", {1, 4, 4, 4}, {0, 0, 0, 0, 0, 0, 0, 1});
    QV::RuntimeAgentIf* agent = configuredAgent(model);
    const std::vector<uint8_t> input = pattern(48);
    // Each card has four cores, so mask 0x0F covers card 0 and 0xF0 covers card 1. Alternating the
    // two for eight rounds means that a mask which was ignored, or a core kept from the frame
    // before, would soon show as a wrong outcome.
    for (int frame = 0; frame < 8; ++frame) {
        EXPECT_EQ(runOne(agent, input, {1, 4, 4, 3}, metisParams(0x0F)).info.errorMessage, "");
        EXPECT_NE(runOne(agent, input, {1, 4, 4, 3}, metisParams(0xF0))
                      .info.errorMessage.find("\ncard 1 fault\n"),
                  std::string::npos);
    }
    plugin().freeRuntimeAgent(agent);
}

// A frame no core can ever take comes back at once with the report naming what it asked for
// and what exists, from a plug-in thread, while frames the cores can take are still served.
TEST_F(InferenceTest, FramesNoCoreCanTakeComeBackWithTheReport) {
    // Each row sets up the cards and the parameters, and then names the two parts of the message
    // that vary: what the frame asked for and what the machine has. The rest of the sentence is
    // the same for all rows and is put together at the end of the loop.
    struct Case {
        const char* name;
        std::vector<std::string> cards;
        json params;
        std::string asked;    // device type and mask as the report names them
        std::string present;  // the units the report names
    };
    const std::string oneCard = "the units present are METIS 0-3";
    // The rows cover different ways to match nothing. Empty parameters ask for type CPU with every
    // mask bit set, a lower-case type name doesn't match METIS, and mask 0xF0 selects units 4 to 7
    // when one card offers only 0 to 3. A mask of 0 selects nothing even with two cards, and the
    // last row has no card.
    const Case cases[] = {
        {"default_type",
         {"metis-0:1:0"},
         json::object(),
         "\"CPU\" with device mask 0xffffffffffffffff",
         oneCard},
        {"wrong_case",
         {"metis-0:1:0"},
         {{"DEVICE", {{{"DeviceType", "metis"}}}}},
         "\"metis\" with device mask 0xffffffffffffffff",
         oneCard},
        {"mask_beyond_the_cores",
         {"metis-0:1:0"},
         metisParams(0xF0),
         "\"METIS\" with device mask 0x00000000000000f0",
         oneCard},
        {"two_cards_mask_zero",
         {"a", "b"},
         metisParams(0),
         "\"METIS\" with device mask 0x0000000000000000",
         "the units present are METIS 0-7"},
        {"no_card",
         {},
         metisParams(),
         "\"METIS\" with device mask 0xffffffffffffffff",
         "no device unit is present (the runtime found no device)"},
    };
    const std::string model = copyModel("names", {1, 4, 4, 4}, {0, 0, 0, 0, 0, 0, 0, 1});
    std::vector<uint8_t> bytes = pattern(48);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        useCards(c.cards);
        QV::RuntimeAgentIf* agent = configuredAgent(model);
        std::mutex mutex;
        std::condition_variable arrived;
        // The thread that made the call is stored beside the result, because the test also has to
        // show where the callback ran. A vector is used so that a second call would be kept and
        // counted.
        std::vector<std::pair<std::thread::id, Completion>> calls;  // guarded by `mutex`
        QV::BasicTensorVector inputs;
        inputs.push_back(externalTensor(bytes, {1, 4, 4, 3}));
        QV::RuntimeAgentIf::TaskInfo info;
        info.job = 4;
        info.frame = 9;
        agent->forwardAsync(
            std::move(inputs), std::move(info), QV::ModelParamsReadAccess(&c.params),
            [&](QV::RuntimeAgentIf::TensorContainer&& outputs,
                QV::RuntimeAgentIf::TaskInfo&& result) {
                // The callback runs on a thread of the plug-in while the test thread waits on the
                // same vector, so the entry is added under the lock.
                std::lock_guard<std::mutex> guard(mutex);
                calls.emplace_back(std::this_thread::get_id(),
                                   Completion{std::move(outputs), std::move(result)});
                arrived.notify_all();
            });
        {
            std::unique_lock<std::mutex> lock(mutex);
            // no comment
            ASSERT_TRUE(
                arrived.wait_for(lock, std::chrono::seconds(60), [&] { return !calls.empty(); }));
        }
        // With no card there is no core that could serve a normal frame, so this check applies
        // only to the other rows.
        if (!c.cards.empty()) {
            EXPECT_EQ(runOne(agent, bytes, {1, 4, 4, 3}).info.errorMessage, "")
                << "a frame the cores can take is still served";
        }
        plugin().freeRuntimeAgent(agent);
        // Releasing the plug-in before counting gives a late second callback the chance to show
        // up. It also means that `calls` can then be read without the lock.
        plugin().cleanupPlugin();
        ASSERT_EQ(calls.size(), 1u) << "exactly one callback";
        const auto& [thread, completion] = calls.front();
        // The callback must not run inside forwardAsync on the host's own thread. A host that
        // holds a lock while submitting and takes it again in its callback would otherwise block
        // itself.
        EXPECT_NE(thread, std::this_thread::get_id());
        EXPECT_TRUE(completion.outputs.tensors.empty());
        EXPECT_EQ(completion.info.job, 4);
        EXPECT_EQ(completion.info.frame, 9);
        std::istringstream lines(completion.info.errorMessage);
        std::string first;
        std::string second;
        std::getline(lines, first);
        std::getline(lines, second);
        EXPECT_EQ(first, "[ERROR]Device not found");
        EXPECT_EQ(second,
                  "Axelera runtime error: No device unit can take this frame: it asks for device "
                  "type " +
                      c.asked + ", and " + c.present +
                      ". Device types match case-sensitively; bit k of the mask selects units k, "
                      "k+64, ...");
    }
}

// Frames for two models are submitted in turn without waiting, so cores have to change models
// while other frames are in flight. The two models pad differently but both return the host's
// bytes, so a frame run with the other model's padding doesn't come back intact.
TEST_F(InferenceTest, SwitchingModelsAnswersEveryFrameOfBoth) {
    const std::string modelA = copyModel("model_a", {1, 4, 4, 4}, {0, 0, 0, 0, 0, 0, 0, 1});
    const std::string modelB = copyModel("model_b", {1, 6, 8, 3}, {0, 0, 1, 1, 2, 2, 0, 0});
    QV::RuntimeAgentIf* agentA = configuredAgent(modelA);
    QV::RuntimeAgentIf* agentB = configuredAgent(modelB);
    CompletionCollector collector;
    std::vector<std::vector<uint8_t>> frames;
    const int frameCount = 60;
    for (int i = 0; i < frameCount; ++i) {
        // The seed is the frame's index, so each of the 60 frames has different content. An output
        // delivered to the wrong frame is then visible in the byte comparison.
        frames.push_back(pattern(48, static_cast<uint8_t>(i)));
    }
    for (int i = 0; i < frameCount; ++i) {
        // The parameters live for one turn of the loop, while the frame may run much later.
        // forwardAsync has to finish with the host's object before it returns. The pixel buffers
        // are different: the tensors point into `frames`, which stays alive until all callbacks
        // are in.
        const json params = metisParams(~uint64_t{0}, 2);
        QV::BasicTensorVector inputs;
        inputs.push_back(externalTensor(frames[static_cast<size_t>(i)], {1, 4, 4, 3}));
        QV::RuntimeAgentIf::TaskInfo info;
        info.opaque = static_cast<uint64_t>(i);
        info.job = i % 2;
        info.frame = i;
        (i % 2 == 0 ? agentA : agentB)
            ->forwardAsync(std::move(inputs), std::move(info), QV::ModelParamsReadAccess(&params),
                           collector.callback());
    }
    ASSERT_TRUE(collector.waitFor(frameCount));
    plugin().freeRuntimeAgent(agentA);
    plugin().freeRuntimeAgent(agentB);
    for (int i = 0; i < frameCount; ++i) {
        auto& calls = collector.byOpaque()[static_cast<uint64_t>(i)];
        // This has to hold before calls[0] is used, and it catches both a lost frame and one that
        // was called back twice.
        ASSERT_EQ(calls.size(), 1u) << "frame " << i;
        EXPECT_EQ(calls[0].info.errorMessage, "") << "frame " << i;
        ASSERT_EQ(calls[0].outputs.tensors.size(), 1u);
        EXPECT_EQ(outputBytes(calls[0].outputs.tensors[0]), frames[static_cast<size_t>(i)]);
    }
}

// Four host threads submit 1600 frames to one agent while the simulator makes some runs fail. The
// test checks that the failures stay with their own frames: the rest return their own bytes, and
// the number of failures agrees with the injected rate.
TEST_F(InferenceTest, EveryFrameIsCalledBackExactlyOnceUnderLoadWithFailures) {
    useCards({"a", "b"});
    const std::string model =
        writeModel("load", tensorsOf(kRgbIn), tensorsOf(kRgbOut), kRgbManifest,
                   {{"run", {{{"every", 7}, {"error", "injected"}}}}});
    QV::RuntimeAgentIf* agent = configuredAgent(model);
    CompletionCollector collector;
    constexpr int kThreads = 4;
    constexpr int kFramesPerThread = 400;
    std::vector<std::vector<uint8_t>> frames(kThreads * kFramesPerThread);
    for (size_t i = 0; i < frames.size(); ++i) {
        // The seeds repeat after 256 frames because 13 is odd, so frame 256 looks like frame 0 but
        // differs from the frames near it. A mix-up between frames in flight together would thus
        // normally be seen.
        frames[i] = pattern(48, static_cast<uint8_t>(i * 13));
    }
    std::vector<std::thread> hosts;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop changes it while the thread may still be
        // starting. The other captures are references and stay valid because the threads are
        // joined below, within the same scope.
        hosts.emplace_back([&, t] {
            const json params = metisParams();
            for (int f = 0; f < kFramesPerThread; ++f) {
                // Gives each frame its own slot and opaque value without any exchange between
                // threads. Thread 2's frame 5 is number 805, and the ranges of two threads never
                // meet.
                const size_t index = static_cast<size_t>(t * kFramesPerThread + f);
                QV::BasicTensorVector inputs;
                inputs.push_back(externalTensor(frames[index], {1, 4, 4, 3}));
                QV::RuntimeAgentIf::TaskInfo info;
                info.opaque = index;
                info.job = t;
                info.frame = f;
                agent->forwardAsync(std::move(inputs), std::move(info),
                                    QV::ModelParamsReadAccess(&params), collector.callback());
            }
        });
    }
    for (std::thread& host : hosts) {
        host.join();
    }
    ASSERT_TRUE(collector.waitFor(frames.size()));
    plugin().freeRuntimeAgent(agent);
    // The plug-in is released before the total is compared, so a surplus callback that arrives
    // late still counts against the expected 1600.
    plugin().cleanupPlugin();
    EXPECT_EQ(collector.count(), frames.size());
    // Each instance counts its own runs, and a started group of seven adds no failure. With 1600
    // frames over eight instances, full groups give between 222 and 228 failures. The bounds
    // below, 212 and 244, leave some room on both sides of 228.
    size_t failed = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        auto& calls = collector.byOpaque()[i];
        ASSERT_EQ(calls.size(), 1u) << "frame " << i;
        if (calls[0].info.errorMessage.empty()) {
            ASSERT_EQ(calls[0].outputs.tensors.size(), 1u);
            EXPECT_EQ(outputBytes(calls[0].outputs.tensors[0]), frames[i]);
        } else {
            ++failed;
            EXPECT_NE(calls[0].info.errorMessage.find("Last error message from device:\ninjected"),
                      std::string::npos);
        }
    }
    // Every 7th run of each of the eight instances fails.
    EXPECT_GT(failed, frames.size() / 7 - 16);
    EXPECT_LT(failed, frames.size() / 7 + 16);
}

// Reads the log that the plug-in keeps below the user's home folder. The text covers everything
// written so far, so a test that wants only its own lines has to compare the counts from before
// and after.
std::string logText() {
    const std::filesystem::path log = std::filesystem::path(std::getenv("HOME")) /
                                      ".local/share/Quorvex/traces/qv_log.libqv_axelera_sim.txt";
    return QVTest::fileText(log);
}

using QVTest::occurrences;

// A callback that throws, whatever it throws and on whichever path the frame ends, has had its
// one call: the throw is logged, the frame counts as delivered (the core can switch models
// afterwards) and the host goes on.
TEST_F(InferenceTest, CallbackThatThrowsIsCalledOnceLoggedAndCountsAsDelivered) {
    const std::string good = copyModel("throw_good", {1, 4, 4, 4}, {0, 0, 0, 0, 0, 0, 0, 1});
    const std::string faulty = writeModel("throw_faulty", tensorsOf(kRgbIn), tensorsOf(kRgbOut),
                                          kRgbManifest, {{"run", {{{"error", "core on fire"}}}}});
    const std::string other = copyModel("throw_other", {1, 6, 8, 3}, {0, 0, 1, 1, 2, 2, 0, 0});
    // Combines the three ways a frame can end, with outputs, with a refusal at intake or with a
    // failed run, with the two kinds of exception. A value that is no std::exception needs its own
    // handler, so both kinds are tried on each path.
    struct Case {
        const char* name;
        // A reference to one of the strings above, which are declared before the table and so
        // outlive it.
        const std::string& model;
        std::vector<size_t> shape;
        bool standard;  // throws a std::exception, else an int
        const char* errorPart;
    };
    const Case cases[] = {
        {"outputs, int", good, {1, 4, 4, 3}, false, nullptr},
        {"outputs, std", good, {1, 4, 4, 3}, true, nullptr},
        {"intake failure, int", good, {1, 3, 4, 4}, false, "Recieved shape: 1x3x4x4."},
        {"intake failure, std", good, {1, 3, 4, 4}, true, "Recieved shape: 1x3x4x4."},
        {"run failure, int", faulty, {1, 4, 4, 3}, false, "device:\ncore on fire"},
        {"run failure, std", faulty, {1, 4, 4, 3}, true, "device:\ncore on fire"},
    };
    // Earlier lines in the log may already contain the same text, so the counts at the end are
    // taken as a difference from this state.
    const std::string before = logText();
    // Core 0 only, and no preference for its current model: frames are taken in submission order.
    const json coreZero = metisParams(1, 1);
    std::vector<uint8_t> bytes = pattern(48);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QV::RuntimeAgentIf* agent = configuredAgent(c.model);
        // The callback runs on a plug-in thread while this thread reads the count, hence the
        // atomic. errorMessage needs no lock of its own: it is written before the count is raised
        // with release order and read after the count is loaded with acquire order.
        std::atomic<int> calls{0};
        std::string errorMessage;
        QV::BasicTensorVector inputs;
        inputs.push_back(externalTensor(bytes, c.shape));
        const bool standard = c.standard;
        agent->forwardAsync(std::move(inputs), QV::RuntimeAgentIf::TaskInfo{},
                            QV::ModelParamsReadAccess(&coreZero),
                            [&calls, &errorMessage, standard](QV::RuntimeAgentIf::TensorContainer&&,
                                                              QV::RuntimeAgentIf::TaskInfo&& info) {
                                errorMessage = info.errorMessage;
                                calls.fetch_add(1, std::memory_order_acq_rel);
                                if (standard) {
                                    throw std::runtime_error("host callback failed");
                                }
                                // An int has no what(), so the log can say only that the exception
                                // is unknown. The std::runtime_error above has its own text in the
                                // log, which lets the two kinds be counted separately.
                                throw 42;
                            });
        // The same core switches to another model only once the throwing frame is counted out.
        QV::RuntimeAgentIf* next = configuredAgent(other);
        // Serves as the proof that the core has moved on. If the frame whose callback threw still
        // counted as undelivered, the core couldn't change to this model and the wait in runOne
        // would run out.
        Completion served = runOne(next, pattern(48, 9), {1, 4, 4, 3}, coreZero);
        EXPECT_EQ(served.info.errorMessage, "");
        EXPECT_EQ(calls.load(std::memory_order_acquire), 1);
        if (c.errorPart == nullptr) {
            EXPECT_EQ(errorMessage, "");
        } else {
            EXPECT_NE(errorMessage.find(c.errorPart), std::string::npos) << errorMessage;
        }
        plugin().freeRuntimeAgent(next);
        plugin().freeRuntimeAgent(agent);
    }
    plugin().cleanupPlugin();
    const std::string after = logText();
    // Three of the six cases throw an int and three throw a std::exception, so each message has to
    // appear exactly three more times. A higher number would mean that one throw was logged twice.
    EXPECT_EQ(occurrences(after, "Callback exception: unknown exception\n") -
                  occurrences(before, "Callback exception: unknown exception\n"),
              3u)
        << after;
    EXPECT_EQ(occurrences(after, "Callback exception: host callback failed\n") -
                  occurrences(before, "Callback exception: host callback failed\n"),
              3u)
        << after;
}

// A frame whose details are not an object ends the scheduling loop of the core that takes it
// (its stamp cannot be written); the other cores go on, and releasing the runtime neither crashes
// nor hangs, and logs the worker's failure.
// A frame whose details are neither null nor an object cannot carry its time stamp: it fails
// alone, through its one callback, and the core it reached goes on serving.
TEST_F(InferenceTest, DetailsThatAreNotAnObjectFailTheirFrameAndTheCoreGoesOn) {
    const std::string model =
        writeModel("details", tensorsOf(kRgbIn), tensorsOf(kRgbOut), kRgbManifest);
    QV::RuntimeAgentIf* agent = configuredAgent(model);
    std::vector<uint8_t> bytes = pattern(48);
    const json onlyCoreZero = metisParams(1);
    // One row for each JSON kind that is neither an object nor null. `kind` is the word that the
    // report has to use for it.
    const struct {
        json details;
        const char* kind;
    } cases[] = {{"not an object", "string"},
                 {json::array({1, 2}), "array"},
                 {5, "number"},
                 {true, "boolean"}};
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.kind);
        CompletionCollector collector;
        QV::BasicTensorVector inputs;
        inputs.push_back(externalTensor(bytes, {1, 4, 4, 3}));
        QV::RuntimeAgentIf::TaskInfo info;
        info.details = entry.details;
        info.opaque = 1;
        agent->forwardAsync(std::move(inputs), std::move(info),
                            QV::ModelParamsReadAccess(&onlyCoreZero), collector.callback());
        ASSERT_TRUE(collector.waitFor(1));
        const Completion& failed = collector.byOpaque()[1].front();
        EXPECT_TRUE(failed.outputs.tensors.empty());
        EXPECT_EQ(failed.info.errorMessage.rfind("[ERROR]Incorrect value of parameter\n", 0), 0u)
            << failed.info.errorMessage;
        EXPECT_NE(failed.info.errorMessage.find(
                      std::string("The frame's details (TaskInfo::details) must be a JSON object "
                                  "or null, not ") +
                      entry.kind + "; the frame was not run"),
                  std::string::npos)
            << failed.info.errorMessage;
        // The host may keep its own data in the details, so the failing frame returns them
        // unchanged. The plug-in adds its values to details that can hold keys, and these can't.
        EXPECT_EQ(failed.info.details, entry.details) << "handed back as it came";
        // The same core serves the next frame.
        const Completion served = runOne(agent, bytes, {1, 4, 4, 3}, onlyCoreZero);
        // Mask 1 binds both frames to core 0, so this success shows that the very core which met
        // the bad details is still working. Other cores can't hide a stopped one.
        EXPECT_EQ(served.info.errorMessage, "");
        EXPECT_EQ(served.outputs.tensors.size(), 1u);
    }
    plugin().freeRuntimeAgent(agent);
    plugin().cleanupPlugin();
}

// Cleanup waits for the frames the cores hold and calls every frame still queued back once,
// cancelled, before it returns: no accepted frame is left without its callback.
TEST_F(InferenceTest, CleanupCallsEveryFrameBackOnceAndCancelsTheQueuedOnes) {
    // There is one card here, and the mask below narrows the frames to its first core. That makes
    // a single queue long enough to be interrupted.
    useCards({"slow"}, {}, 1.0);
    // 250 ms a run on core 0 alone: the 40 frames are 10 s of work, while cleanup waits only
    // for what the core holds (a running and a prepared frame), so frames are still queued
    // unless the main thread is held up for seconds.
    const std::string model =
        writeModel("slow", tensorsOf(kRgbIn), tensorsOf(kRgbOut), kRgbManifest, nullptr, 250000);
    QV::RuntimeAgentIf* agent = configuredAgent(model);
    CompletionCollector collector;
    constexpr size_t kFrames = 40;
    // Each frame has its own buffer, and all of them have to outlive cleanupPlugin, because the
    // frames that do run read from them while it waits.
    std::vector<std::vector<uint8_t>> frames(kFrames, pattern(48));
    const json params = metisParams(1);
    for (size_t i = 0; i < kFrames; ++i) {
        QV::BasicTensorVector inputs;
        inputs.push_back(externalTensor(frames[i], {1, 4, 4, 3}));
        QV::RuntimeAgentIf::TaskInfo info;
        info.opaque = i;
        agent->forwardAsync(std::move(inputs), std::move(info), QV::ModelParamsReadAccess(&params),
                            collector.callback());
    }
    // Cleanup starts only after one frame has been delivered, so the core is known to be at work
    // and the cleanup isn't merely ending a runtime that never began.
    ASSERT_TRUE(collector.waitFor(1));
    plugin().freeRuntimeAgent(agent);  // the frames go on without their agent
    plugin().cleanupPlugin();
    EXPECT_EQ(collector.count(), kFrames) << "every frame was called back before cleanup returned";
    // Each frame must have ended in one of two ways: a result with its tensor and no error, or a
    // cancellation with the exact report and no tensor. Another error, such as a failed run, would
    // not match the text and so fails the test.
    size_t cancelled = 0;
    for (auto& [opaque, calls] : collector.byOpaque()) {
        ASSERT_EQ(calls.size(), 1u) << "frame " << opaque;
        const std::string& error = calls[0].info.errorMessage;
        if (error.empty()) {
            EXPECT_EQ(calls[0].outputs.tensors.size(), 1u);
            continue;
        }
        ++cancelled;
        EXPECT_TRUE(calls[0].outputs.tensors.empty());
        EXPECT_EQ(error.rfind("[ERROR]Operation failed\nAxelera runtime error: The runtime was "
                              "released (cleanupPlugin, or the plug-in was unloaded) before this "
                              "frame could run; it was cancelled\n",
                              0),
                  0u)
            << error;
    }
    // How many frames are cancelled depends on timing, so only one is required. With none
    // cancelled, the queue would have been empty and the test would not have reached the case it
    // is about.
    EXPECT_GE(cancelled, 1u);
}

/// The status document of the Metis cores, parsed.
json metisStatus() {
    const char* text = plugin().getDeviceStatus("METIS");
    json status = json::parse(text);
    // The text belongs to the plug-in and is handed back through its own function. That is
    // possible here because the parsed document holds its own copies and no longer refers to the
    // text.
    plugin().freeDeviceStatus(text);
    return status;
}

/// The cores the status document reports out of rotation.
std::vector<uint64_t> coresOutOfRotation() {
    std::vector<uint64_t> out;
    for (const json& core : metisStatus()) {
        // The status mentions InRotation only for a core that is out, and then with the value
        // false. A missing key therefore means that the core is in rotation, and an entry with
        // true would be an error.
        if (core.contains("InRotation")) {
            EXPECT_EQ(core["InRotation"], false);
            out.push_back(core["@Index"].get<uint64_t>());
        }
    }
    return out;
}

// The tests below read the log after cleanupPlugin, so the messages of their whole run are in it,
// up to the release.
std::string pluginLog() {
    return QVTest::fileText(std::filesystem::path(std::getenv("HOME")) /
                            ".local/share/Quorvex/traces/qv_log.libqv_axelera_sim.txt");
}

// A core whose device fails three frames in a row while another core succeeds leaves rotation:
// frames another core may take go there, a frame only it may take still reaches it, and a
// success brings it back; both changes are reported once. Frames go one at a time, each after the
// last one's callback, so every step is ordered by the callbacks.
TEST_F(InferenceTest, ACoreThatKeepsFailingLeavesRotationAndASuccessBringsItBack) {
    // Card b's cores reject frames whose first host byte is 0; card a's run everything.
    const json rejectZero = {
        {"run", json::array({{{"first_byte", 128}, {"error", "card b lost"}}})}};
    // The fault looks at the byte the device receives and not at the host's. Host byte 0 becomes
    // 128 after the top bit is flipped, which is why first_byte is 128. The rule belongs to card b
    // alone, so the same frame fails there and succeeds on card a.
    useCards({"a", "b"}, {nullptr, rejectZero});
    const std::string model =
        writeModel("rotation", tensorsOf(kRgbIn), tensorsOf(kRgbOut), kRgbManifest);
    QV::RuntimeAgentIf* agent = configuredAgent(model);
    std::vector<uint8_t> rejected = pattern(48);
    // The first byte alone decides a frame's fate on card b: 0 is rejected, while the 1 set below
    // reaches the device as 129 and passes. The other 47 bytes are the same in both buffers.
    rejected[0] = 0;
    std::vector<uint8_t> accepted = pattern(48);
    accepted[0] = 1;
    // Card a holds cores 0 to 3 and card b cores 4 to 7. Mask 0x01 is core 0, 0x10 is core 4, and
    // 0x11 leaves the choice between the two to the plug-in.
    const json core0 = metisParams(0x01);
    const json core4 = metisParams(0x10);
    const json core0or4 = metisParams(0x11);
    const std::vector<size_t> shape = {1, 4, 4, 3};
    const auto failsWith = [](const Completion& completion, const char* text) {
        return completion.outputs.tensors.empty() &&
               completion.info.errorMessage.find(text) != std::string::npos;
    };

    std::chrono::steady_clock::time_point left;
    for (int round = 0; round < 3; ++round) {
        // Taken again in each round, so after the loop it holds the time just before the third
        // failure. Core 4 can't have left rotation earlier than that, so the time measured from
        // here is never shorter than its real absence.
        left = std::chrono::steady_clock::now();
        EXPECT_TRUE(failsWith(runOne(agent, rejected, shape, core4), "card b lost"));
        // After one or two failures the core has to be still in rotation. In the third round
        // either state is accepted here, and the check after the loop settles it once core 0 has
        // succeeded again.
        EXPECT_TRUE(coresOutOfRotation().empty() || round == 2);
        EXPECT_EQ(runOne(agent, accepted, shape, core0).info.errorMessage, "");
    }
    EXPECT_EQ(coresOutOfRotation(), std::vector<uint64_t>{4});
    // Core 4 sleeps out of rotation: every frame core 0 may also take goes to core 0, which
    // would not fail it. Only once its back-off (1 s, then 2, 4, ...) has passed may core 4 take
    // one of them as its probe; on a machine that holds this thread up that long, each passed
    // back-off allows one failed frame.
    size_t failed = 0;
    for (int i = 0; i < 10; ++i) {
        // These frames would fail on core 4 and succeed on core 0, so each failure counted here is
        // a frame that went to the core out of rotation.
        failed += runOne(agent, rejected, shape, core0or4).info.errorMessage.empty() ? 0u : 1u;
    }
    const auto elapsed = std::chrono::steady_clock::now() - left;
    size_t probes = 0;
    // Adds up the back-offs that can have ended: 1 s, then 1+2=3 s, then 1+2+4=7 s. With 3.5 s
    // elapsed the loop counts 1 and 3 and so allows two probes. On a fast machine less than a
    // second passes and no failure is allowed.
    for (auto backOffs = std::chrono::seconds(1); backOffs <= elapsed;
         backOffs = 2 * backOffs + std::chrono::seconds(1)) {
        ++probes;
    }
    EXPECT_LE(failed, probes) << "frames core 0 could take went to core 4";
    // A frame only core 4 may take is not held back.
    EXPECT_TRUE(failsWith(runOne(agent, rejected, shape, core4), "card b lost"));
    // The failure just seen must leave the core out of rotation. Being given a frame isn't enough
    // to bring it back; only a success does that, as the next line shows.
    EXPECT_EQ(coresOutOfRotation(), std::vector<uint64_t>{4});
    EXPECT_EQ(runOne(agent, accepted, shape, core4).info.errorMessage, "");
    EXPECT_TRUE(coresOutOfRotation().empty());

    plugin().freeRuntimeAgent(agent);
    plugin().cleanupPlugin();
    const std::string log = pluginLog();
    EXPECT_EQ(QVTest::occurrences(
                  log,
                  "Unit 4 of device type METIS leaves rotation for 1 s: 3 frames in a row "
                  "failed on it while other units of its type succeeded; then it takes one "
                  "frame to probe its device"),
              1u)
        << log;
    EXPECT_EQ(QVTest::occurrences(log,
                                  "Unit 4 of device type METIS is back in rotation: a frame "
                                  "succeeded on it"),
              1u)
        << log;
    // Counts the phrase for all units, so it also shows that no other core left rotation, and that
    // core 4's later failures were not announced as if it had left once more.
    EXPECT_EQ(QVTest::occurrences(log, "leaves rotation"), 1u) << log;
}

// Frames that fail for their own inputs fail on every core alike: no core outlives the others,
// so none leaves rotation, however many fail.
TEST_F(InferenceTest, FramesThatFailOnEveryCoreTakeNoCoreOutOfRotation) {
    // Uses the same first-byte rule as the test before, but it goes to writeModel and not to
    // useCards. The fault belongs to the model, so every core of both cards rejects these frames
    // in the same way.
    const json rejectZero = {{"run", json::array({{{"first_byte", 128}, {"error", "bad input"}}})}};
    useCards({"a", "b"});
    const std::string model =
        writeModel("inputs", tensorsOf(kRgbIn), tensorsOf(kRgbOut), kRgbManifest, rejectZero);
    QV::RuntimeAgentIf* agent = configuredAgent(model);
    CompletionCollector collector;
    // Spread over eight cores this is about 50 failures for each, far beyond the three in a row
    // that suffice when another core succeeds. If failures alone counted, cores would leave
    // rotation here.
    constexpr size_t kFrames = 400;
    std::vector<std::vector<uint8_t>> frames(kFrames, pattern(48));
    const json params = metisParams();
    for (size_t i = 0; i < kFrames; ++i) {
        // Host byte 0 arrives at the device as 128, the value the fault looks for, so not one of
        // the frames can succeed.
        frames[i][0] = 0;
        QV::BasicTensorVector inputs;
        inputs.push_back(externalTensor(frames[i], {1, 4, 4, 3}));
        QV::RuntimeAgentIf::TaskInfo info;
        info.opaque = i;
        agent->forwardAsync(std::move(inputs), std::move(info), QV::ModelParamsReadAccess(&params),
                            collector.callback());
    }
    ASSERT_TRUE(collector.waitFor(kFrames));
    for (auto& [opaque, calls] : collector.byOpaque()) {
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_NE(calls[0].info.errorMessage.find("bad input"), std::string::npos);
    }
    // Read while the runtime is still up, because the status describes its present cores. The log
    // check at the end adds that no core left and came back in the meantime.
    EXPECT_TRUE(coresOutOfRotation().empty());
    plugin().freeRuntimeAgent(agent);
    plugin().cleanupPlugin();
    EXPECT_EQ(pluginLog().find("leaves rotation"), std::string::npos);
}

}  // namespace
}  // namespace axelera_test
