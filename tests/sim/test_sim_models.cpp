// Model files of the simulated runtime: descriptions as the library reports them, malformed
// files, and the sample models.
#include "axruntime.h"
#include "sim_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace axsim_test;
using nlohmann::json;

// Loads model files into the simulated runtime and compares the tensor descriptions and error
// texts it reports with what the files say. A test writes a file, usually built by modelText, or
// takes one of the sample models, and passes its path to axr_load_model with a Context. The model
// pointer is then queried for its inputs and outputs, and describe turns each returned record into
// a Description while checking that its unused parts are zero. When a load fails, the pointer is
// null and the reason is read from the context's last error.
struct Description {
    std::vector<uint64_t> dims;
    uint64_t bits;
    uint64_t kind;
};

// Reads the record by byte offset and checks that nothing beyond the fields is written.
Description describe(const axrTensorInfo& info) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&info);
    // The record starts with eleven 64-bit words: 0 to 7 hold the dimensions, 8 their count, 9 the
    // bits and 10 the kind. Together they take 88 bytes, which is where the reserved bytes checked
    // below begin.
    uint64_t words[11];
    // Copying the bytes avoids reading the record through a pointer of another type, which the
    // language does not allow.
    std::memcpy(words, bytes, sizeof words);
    for (std::size_t offset = 88; offset < sizeof info; ++offset) {
        EXPECT_EQ(bytes[offset], 0u) << "reserved byte " << offset;
    }
    Description description{{}, words[9], words[10]};
    // The second condition bounds the loop if the count is wrong: a count of 20 would otherwise
    // take the count, bits and kind for dimensions and then read past the array.
    for (uint64_t index = 0; index < words[8] && index < 8; ++index) {
        description.dims.push_back(words[index]);
    }
    // Slots after the last dimension must be zero. For the shape {1, 1000} these are words 2 to 7,
    // and for an empty shape all eight.
    for (uint64_t index = words[8]; index < 8; ++index) {
        EXPECT_EQ(words[index], 0u) << "unused dimension " << index;
    }
    return description;
}

TEST(SimModels, DescriptionsAsWrittenIncludingUnsupportedTypes) {
    TempFolder folder;
    // The tensors cover the edges of a description: eight dimensions fill every slot, an empty
    // shape fills none, and the first output leaves out bits and kind to get the defaults. Twelve
    // bits and the numeric kind 7 show that an unusual type is reported as written and does not
    // make the load fail.
    const std::string path = folder.write(
        "m/model.axsim",
        modelText({{{"shape", {1, 2, 3, 4, 5, 6, 7, 8}}, {"bits", 8}, {"kind", "unsigned"}},
                   {{"shape", json::array()}, {"bits", 16}, {"kind", "float"}}},
                  {{{"shape", {1, 1000}}},
                   {{"shape", {3}}, {"bits", 12}, {"kind", 7}},
                   {{"shape", {2, 2}}, {"bits", 32}, {"kind", "signed"}}}));
    Context context;
    axrModel* model = axr_load_model(context.get(), path.c_str());
    ASSERT_NE(model, nullptr) << context.lastError();

    ASSERT_EQ(axr_num_model_inputs(model), 2u);
    Description input0 = describe(axr_get_model_input(model, 0));
    EXPECT_EQ(input0.dims, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(input0.bits, 8u);
    EXPECT_EQ(input0.kind, 0u);
    Description input1 = describe(axr_get_model_input(model, 1));
    // An empty shape is valid and gives a record with no dimensions, but still with its bits and
    // kind.
    EXPECT_TRUE(input1.dims.empty());
    EXPECT_EQ(input1.bits, 16u);
    EXPECT_EQ(input1.kind, 2u);

    ASSERT_EQ(axr_num_model_outputs(model), 3u);
    Description output0 = describe(axr_get_model_output(model, 0));
    EXPECT_EQ(output0.dims, (std::vector<uint64_t>{1, 1000}));
    // The file gives neither value for this output, so 8 bits and kind 1 are the defaults.
    EXPECT_EQ(output0.bits, 8u);
    EXPECT_EQ(output0.kind, 1u);
    Description output1 = describe(axr_get_model_output(model, 1));
    EXPECT_EQ(output1.bits, 12u);
    // A kind given as a number passes through unchanged, while the names are translated:
    // "unsigned" became 0 and "float" became 2 above.
    EXPECT_EQ(output1.kind, 7u);
    EXPECT_EQ(describe(axr_get_model_output(model, 2)).bits, 32u);
}

TEST(SimModels, IndexBeyondTheCountGivesAZeroRecordAndALastError) {
    TempFolder folder;
    const std::string path =
        folder.write("model.axsim", modelText({{{"shape", {4}}}}, {{{"shape", {4}}}}));
    Context context;
    axrModel* model = axr_load_model(context.get(), path.c_str());
    ASSERT_NE(model, nullptr);
    // The model has one input, so 1 is the first index out of range. The record is returned by
    // value and cannot be null. As a valid empty shape also has ndims 0, a caller needs the last
    // error to tell the two apart.
    const axrTensorInfo input = axr_get_model_input(model, 1);
    EXPECT_EQ(input.ndims, 0u);
    EXPECT_EQ(input.bits, 0u);
    EXPECT_EQ(context.lastError(), "axr_get_model_input: index 1 is not below the input count 1");
    const axrTensorInfo output = axr_get_model_output(model, 5);
    EXPECT_EQ(output.ndims, 0u);
    // The second failure replaces the text of the first, so the last error has to be read before
    // the next failing call.
    EXPECT_EQ(context.lastError(), "axr_get_model_output: index 5 is not below the output count 1");
}

// Text and message are strings that own their content, because many rows build them at run time
// with modelText or parserError.
struct ModelFault {
    const char* label;
    std::string text;     // the file's content
    std::string message;  // after "model file '<path>'"
};

// Shows a failing case by its label instead of by the bytes of the struct.
void PrintTo(const ModelFault& fault, std::ostream* stream) {
    *stream << fault.label;
}

class SimModelFaults : public ::testing::TestWithParam<ModelFault> {};

TEST_P(SimModelFaults, GiveANullModelAndTheTextAsLastError) {
    TempFolder folder;
    const std::string path = folder.write("model.axsim", GetParam().text);
    Context context;
    EXPECT_EQ(axr_load_model(context.get(), path.c_str()), nullptr);
    EXPECT_EQ(context.lastError(), "model file '" + path + "'" + GetParam().message);
}

// An input of four elements. Rows that wrap it in json::array have a model with exactly one input,
// so index 0 is valid and index 1 is the first that is refused.
const json tensor4 = {{"shape", {4}}};

// Each row breaks one rule, often by the smallest step: nine dimensions, 65 bits, a fill value of
// 256. At the default 8 bits, 1024 * 1024 * 1024 * 2 is 2147483648 bytes, twice the limit. In
// OverflowingShape, 4294967296 * 4294967296 is 2 to the 64th, which wraps to 0 in 64-bit
// arithmetic. The size check must catch this before multiplying, or the huge tensor would pass as
// an empty one.
INSTANTIATE_TEST_SUITE_P(
    Table, SimModelFaults,
    ::testing::Values(
        ModelFault{"Empty", "", " is not valid JSON: " + parserError("")},
        ModelFault{"NotAnObject", "[1]", ": expected an object"},
        ModelFault{"WrongFormat",
                   R"({"format": "onnx", "version": 1, "inputs": [], "outputs": []})",
                   ": format: expected \"axsim-model\""},
        ModelFault{"WrongVersion",
                   R"({"format": "axsim-model", "version": 2, "inputs": [], "outputs": []})",
                   ": version: expected 1"},
        ModelFault{"MissingOutputs", R"({"format": "axsim-model", "version": 1, "inputs": []})",
                   ": missing member \"outputs\""},
        ModelFault{"UnknownTopLevelKey", modelText({}, {}, {{"devicetime", 5}}),
                   ": unknown member \"devicetime\""},
        ModelFault{"NineDimensions", modelText({{{"shape", {1, 1, 1, 1, 1, 1, 1, 1, 1}}}}, {}),
                   ": inputs[0].shape: expected at most 8 dimensions"},
        ModelFault{"NegativeDimension", modelText({{{"shape", {1, -2}}}}, {}),
                   ": inputs[0].shape[1]: expected an unsigned integer"},
        ModelFault{"TooLarge", modelText({{{"shape", {1024, 1024, 1024, 2}}}}, {}),
                   ": inputs[0].shape: tensor larger than 1073741824 bytes"},
        ModelFault{"OverflowingShape",
                   modelText({{{"shape", {4294967296ULL, 4294967296ULL, 16}}}}, {}),
                   ": inputs[0].shape: tensor larger than 1073741824 bytes"},
        ModelFault{"WideBits", modelText({{{"shape", {1}}, {"bits", 65}}}, {}),
                   ": inputs[0].bits: expected an unsigned integer of at most 64"},
        ModelFault{"BadKind", modelText({{{"shape", {1}}, {"kind", "complex"}}}, {}),
                   ": inputs[0].kind: expected \"unsigned\", \"signed\", \"float\" or an unsigned "
                   "integer"},
        ModelFault{"ComputeOnInput",
                   modelText({{{"shape", {1}}, {"compute", {{"op", "fill"}}}}}, {}),
                   ": inputs[0]: unknown member \"compute\""},
        ModelFault{
            "UnknownOp",
            modelText(json::array({tensor4}), {{{"shape", {4}}, {"compute", {{"op", "fft"}}}}}),
            ": outputs[0].compute.op: expected \"copy\", \"checksum\", \"fill\" or \"ramp\""},
        ModelFault{"CopyFromMissingInput",
                   modelText(json::array({tensor4}),
                             {{{"shape", {4}}, {"compute", {{"op", "copy"}, {"input", 1}}}}}),
                   ": outputs[0].compute: copy needs an input index below 1"},
        ModelFault{
            "ChecksumOfMissingInput",
            modelText(json::array({tensor4}),
                      {{{"shape", {4}}, {"compute", {{"op", "checksum"}, {"inputs", {0, 1}}}}}}),
            ": outputs[0].compute.inputs[1]: expected an unsigned integer of at most 0"},
        ModelFault{"FillOutOfRange",
                   modelText({}, {{{"shape", {4}}, {"compute", {{"op", "fill"}, {"value", 256}}}}}),
                   ": outputs[0].compute.value: expected an integer from -128 to 255"},
        ModelFault{"RampWithCopyKey",
                   modelText({}, {{{"shape", {4}}, {"compute", {{"op", "ramp"}, {"input", 0}}}}}),
                   ": outputs[0].compute: unknown member \"input\""},
        ModelFault{"DeviceTimeBeyondAnHour", modelText({}, {}, {{"device_time_us", 3600000001ULL}}),
                   ": device_time_us: expected an unsigned integer of at most 3600000000"},
        ModelFault{"LoadTimeBeyondAnHour", modelText({}, {}, {{"load_time_us", 3600000001ULL}}),
                   ": load_time_us: expected an unsigned integer of at most 3600000000"},
        ModelFault{"NegativeLoadTime", modelText({}, {}, {{"load_time_us", -1}}),
                   ": load_time_us: expected an unsigned integer of at most 3600000000"},
        ModelFault{"ZeroStatus", modelText({}, {}, {{"faults", {{"run", {{{"status", 0}}}}}}}),
                   ": faults.run[0].status: expected a non-zero status"},
        ModelFault{"FirstByteOutOfRange",
                   modelText({}, {}, {{"faults", {{"run", {{{"first_byte", 256}}}}}}}),
                   ": faults.run[0].first_byte: expected an unsigned integer of at most 255"},
        ModelFault{"LoadErrorNotText",
                   modelText({}, {}, {{"faults", {{"load_instance_error", true}}}}),
                   ": faults.load_instance_error: expected a string"}),
    [](const auto& testParam) { return std::string(testParam.param.label); });

// One context serves all the failures, so each check also shows that a failed load leaves the
// context able to report the next one.
TEST(SimModels, UnreadableFilesAndNullPathsFailWithTheirReason) {
    TempFolder folder;
    Context context;
    const std::string missing = folder.path() + "/missing.axsim";
    EXPECT_EQ(axr_load_model(context.get(), missing.c_str()), nullptr);
    EXPECT_EQ(context.lastError(),
              "model file '" + missing + "' cannot be read: No such file or directory");
    // A directory exists, so the reason must differ from that of a missing file: the system's own
    // text is passed on in both cases.
    const std::string directory = folder.path();
    EXPECT_EQ(axr_load_model(context.get(), directory.c_str()), nullptr);
    EXPECT_EQ(context.lastError(), "model file '" + directory + "' cannot be read: Is a directory");
    EXPECT_EQ(axr_load_model(context.get(), nullptr), nullptr);
    // There is no path to quote here, so the message names the function instead of a model file.
    EXPECT_EQ(context.lastError(), "axr_load_model: null model path");
}

TEST(SimModels, SampleModelsDescribeAClassifierAndADetector) {
    Context context;
    // The path is joined from adjacent literals, so AXSIM_MODELS_DIR has to expand to a string
    // literal.
    axrModel* classifier =
        axr_load_model(context.get(), AXSIM_MODELS_DIR "/resnet50-sim/model.axsim");
    ASSERT_NE(classifier, nullptr) << context.lastError();
    ASSERT_EQ(axr_num_model_inputs(classifier), 1u);
    EXPECT_EQ(describe(axr_get_model_input(classifier, 0)).dims,
              (std::vector<uint64_t>{1, 224, 224, 4}));
    ASSERT_EQ(axr_num_model_outputs(classifier), 1u);
    const Description logits = describe(axr_get_model_output(classifier, 0));
    // This is the device shape, padding included. The manifest test below takes it down to the
    // 1000 values the host sees.
    EXPECT_EQ(logits.dims, (std::vector<uint64_t>{1, 1, 1, 1024}));
    EXPECT_EQ(logits.bits, 8u);
    EXPECT_EQ(logits.kind, 1u);

    axrModel* detector = axr_load_model(context.get(), AXSIM_MODELS_DIR "/yolo-sim/model.axsim");
    // Both models are loaded in the same context, and the first is not released before the second
    // is loaded.
    ASSERT_NE(detector, nullptr) << context.lastError();
    EXPECT_EQ(describe(axr_get_model_input(detector, 0)).dims,
              (std::vector<uint64_t>{1, 640, 640, 4}));
    ASSERT_EQ(axr_num_model_outputs(detector), 3u);
    EXPECT_EQ(describe(axr_get_model_output(detector, 2)).dims,
              (std::vector<uint64_t>{1, 20, 20, 256}));
}

// The manifests beside the samples must fit the models: padding subtracts to the host shapes.
TEST(SimModels, SampleManifestsMatchTheirModels) {
    struct Sample {
        const char* folder;
        std::vector<std::vector<uint64_t>> hostInputs;
        std::vector<std::vector<uint64_t>> hostOutputs;
    };
    // Expected shapes after padding is removed. They are written out here and not derived, so a
    // mistake shared by a model and its manifest still shows up.
    const Sample samples[] = {
        {"resnet50-sim", {{1, 224, 224, 3}}, {{1, 1, 1, 1000}}},
        {"yolo-sim", {{1, 640, 640, 3}}, {{1, 80, 80, 255}, {1, 40, 40, 255}, {1, 20, 20, 255}}},
    };
    Context context;
    for (const Sample& sample : samples) {
        const std::string folder = std::string(AXSIM_MODELS_DIR) + "/" + sample.folder;
        std::ifstream manifestFile(folder + "/manifest.json");
        // If the manifest cannot be opened, the parser gets empty input and throws, which
        // GoogleTest reports as a failure of this test.
        const json manifest = json::parse(manifestFile);
        axrModel* model = axr_load_model(context.get(), (folder + "/model.axsim").c_str());
        ASSERT_NE(model, nullptr) << context.lastError();
        // Padding is a flat list with two entries for each dimension: entries 2d and 2d + 1 are
        // both subtracted from dimension d. For the classifier's output, the pair at 6 and 7 must
        // add up to 24 to turn 1024 into 1000. The list needs at least twice as many entries as
        // there are dimensions, because indexing a constant json array does no bounds check.
        // Padding larger than its dimension wraps to a huge unsigned number, and the comparison
        // fails.
        const auto hostShape = [](const Description& device, const json& padding) {
            std::vector<uint64_t> shape;
            for (std::size_t d = 0; d < device.dims.size(); ++d) {
                shape.push_back(device.dims[d] - padding[2 * d].get<uint64_t>() -
                                padding[2 * d + 1].get<uint64_t>());
            }
            return shape;
        };
        // Must stop the test on a mismatch, since the loop indexes the manifest's list by the
        // expected count.
        ASSERT_EQ(manifest["n_padded_ch_inputs"].size(), sample.hostInputs.size());
        for (std::size_t i = 0; i < sample.hostInputs.size(); ++i) {
            // If the model had fewer inputs than expected, the record would be zero and its empty
            // shape would not match.
            EXPECT_EQ(hostShape(describe(axr_get_model_input(model, i)),
                                manifest["n_padded_ch_inputs"][i]),
                      sample.hostInputs[i]);
        }
        ASSERT_EQ(manifest["n_padded_ch_outputs"].size(), sample.hostOutputs.size());
        // Only the number of entries is checked: one for each output, whatever the values are.
        ASSERT_EQ(manifest["dequantize_params"].size(), sample.hostOutputs.size());
        for (std::size_t i = 0; i < sample.hostOutputs.size(); ++i) {
            // For the detector, 256 channels become 255 on each of the three outputs, while the
            // other dimensions must come out unchanged.
            EXPECT_EQ(hostShape(describe(axr_get_model_output(model, i)),
                                manifest["n_padded_ch_outputs"][i]),
                      sample.hostOutputs[i]);
        }
    }
}

}  // namespace
