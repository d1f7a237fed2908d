// The model description of the Metis back end: element types, the manifest rules and their
// checks, and loading through the binding with the simulated runtime library.

#include "axelera_model.h"
#include "axelera_runtime_library.h"
#include "expect_report.h"
#include "nested_json.h"
#include "scoped_env.h"
#include "sim_model_file.h"
#include "trace_record_capture.h"

#include "qv_error_handling.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using nlohmann::json;
using Shape = std::vector<size_t>;

using QVTest::expectReport;

// --- element types -----------------------------------------------------------------------------

TEST(AxTypeToQvType, MapsEveryWidthAndKind) {
    struct Mapping {
        size_t bits;
        size_t kind;
        QV::QVType type;
    };
    // Kind 0 is unsigned, 1 is signed and 2 is float. Integers come in four widths, floats in 32
    // and 64 bits. The third argument of the call names the tensor for a report, so a plain "t"
    // will do while the mapping succeeds.
    const Mapping mappings[] = {
        {8, 0, QV::QVType::UInt8},    {16, 0, QV::QVType::UInt16}, {32, 0, QV::QVType::UInt32},
        {64, 0, QV::QVType::UInt64},  {8, 1, QV::QVType::Int8},    {16, 1, QV::QVType::Int16},
        {32, 1, QV::QVType::Int32},   {64, 1, QV::QVType::Int64},  {32, 2, QV::QVType::Float32},
        {64, 2, QV::QVType::Float64},
    };
    for (const Mapping& mapping : mappings) {
        EXPECT_EQ(ax_type_to_qv_type(mapping.bits, mapping.kind, "t"), mapping.type)
            << mapping.bits << " bits, kind " << mapping.kind;
    }
}

// Two reports are told apart here. A narrow float is named as such with the two float widths that
// are accepted, while other unknown pairs get the general report, which quotes both numbers.
TEST(AxTypeToQvType, ReportsNarrowFloatsAndUnknownTypes) {
    expectReport([] { ax_type_to_qv_type(16, 2, "Axelera model output"); },
                 QV::QVErrorID::ErrBadParameter,
                 "Axelera runtime error: Axelera model output: 16-bit floats are not supported. "
                 "Supported types: [32, 64]");
    expectReport([] { ax_type_to_qv_type(8, 2, "Axelera model input"); },
                 QV::QVErrorID::ErrBadParameter,
                 "Axelera runtime error: Axelera model input: 8-bit floats are not supported. "
                 "Supported types: [32, 64]");
    // One pair per way to miss the table: a width that no kind has, a kind past 2, a width of
    // zero, and a float that is too wide. The last one shows that {128, 2} gets the general report
    // and not the one for narrow floats.
    const std::pair<size_t, size_t> unknown[] = {{24, 0}, {8, 3}, {0, 1}, {128, 2}};
    for (const auto& [bits, kind] : unknown) {
        expectReport([&] { ax_type_to_qv_type(bits, kind, "Axelera model input"); },
                     QV::QVErrorID::ErrBadParameter,
                     "Axelera runtime error: Invalid data type provided by Axelera model input. "
                     "Accepted values for argument \"bits\": [8, 16, 32, 64]. Actual value: " +
                         std::to_string(bits) +
                         ". Accepted values for argument \"type\": [0 = unsigned, 1 = signed, 2 "
                         "= float]. Actual value: " +
                         std::to_string(kind) + ".");
    }
}

// The first argument picks the inputs (true) or the outputs (false), the second is the index. The
// descriptors are made by the two resize calls beforehand, so index 0 exists in both lists.
TEST(SetDeviceTensor, AcceptsOnlySignedEightBitTensors) {
    AxeleraModel model;
    model.inputs.resize(1);
    model.outputs.resize(1);
    // The record has eight places and the count passed beside it says how many are in use. With a
    // count of 4 the trailing zeros must not reach the shape, which becomes 1x224x224x4.
    const uint64_t dims[8] = {1, 224, 224, 4, 0, 0, 0, 0};
    model.setDeviceTensor(true, 0, dims, 4, 8, 1);
    EXPECT_EQ(model.inputs[0].shape, (Shape{1, 224, 224, 4}));

    expectReport([&] { model.setDeviceTensor(true, 0, dims, 4, 8, 0); },
                 QV::QVErrorID::ErrNotSupported,
                 "Axelera runtime error: Axelera models with inputs of data type uint8_t are not "
                 "supported. Supported types: [int8_t].");
    // A 32-bit float is a known element type that the models may not use, hence ErrNotSupported.
    // The 16-bit float after it has no element type to map to, so the report of the type mapping
    // comes out instead, with ErrBadParameter.
    expectReport([&] { model.setDeviceTensor(false, 0, dims, 4, 32, 2); },
                 QV::QVErrorID::ErrNotSupported,
                 "Axelera runtime error: Axelera models with outputs of data type float32_t are "
                 "not supported. Supported types: [int8_t].");
    expectReport([&] { model.setDeviceTensor(false, 0, dims, 4, 16, 2); },
                 QV::QVErrorID::ErrBadParameter,
                 "Axelera runtime error: Axelera model output: 16-bit floats are not supported. "
                 "Supported types: [32, 64]");
    // The element type is the accepted one, so the dimension count is the sole fault. The array
    // passed has eight entries, which means the count must be refused before a ninth is read.
    expectReport([&] { model.setDeviceTensor(false, 0, dims, 9, 8, 1); },
                 QV::QVErrorID::ErrBadParameter,
                 "Axelera runtime error: Axelera model output 0 reports 9 dimensions; a tensor "
                 "record holds at most 8.");
}

// --- the manifest ------------------------------------------------------------------------------

// A model whose library description has been read: shapes set, nothing from the manifest yet.
void describe(AxeleraModel& model, const std::vector<Shape>& inputShapes,
              const std::vector<Shape>& outputShapes) {
    // The counts and the lists are set together, as a library description would leave them. The
    // index of a shape becomes the index of its descriptor.
    model.numInputs = inputShapes.size();
    // Assigning new descriptors drops whatever was there, so padding starts out empty. The failure
    // checks below depend on that: after a manifest is applied padding holds eight numbers, even
    // when they are zeros, so an empty list means the descriptor was not touched.
    model.inputs.assign(inputShapes.size(), TensorDescriptor{});
    for (size_t i = 0; i < inputShapes.size(); ++i) {
        model.inputs[i].shape = inputShapes[i];
    }
    model.numOutputs = outputShapes.size();
    model.outputs.assign(outputShapes.size(), TensorDescriptor{});
    for (size_t i = 0; i < outputShapes.size(); ++i) {
        model.outputs[i].shape = outputShapes[i];
    }
}

// What an output should hold after the manifest is applied. The zero point is the final one: the
// manifest's number is cut toward zero and then 128 is added, so -3.7 becomes -3 and then 125, and
// 2.9 becomes 2 and then 130.
struct Quantisation {
    double scale;
    int64_t zeroPoint;
};

// One row of the manifest table. A success row fills the expected padding and quantisation and
// leaves out the last two fields; a failure row leaves those lists empty, because the test returns
// before reading them, and gives the report's id and text.
struct ManifestCase {
    const char* name;
    std::vector<Shape> inputShapes;
    std::vector<Shape> outputShapes;
    const char* manifest;
    // Expected on success.
    std::vector<Shape> inputPadding;
    // Eight numbers per output, stored as the manifest gives them, or eight zeros when the
    // manifest has no such key.
    std::vector<Shape> outputPadding;
    // Must have one entry per output: the test indexes this list by output without checking its
    // length first.
    std::vector<Quantisation> quantisation;
    // Expected on failure, when `message` is not empty.
    QV::QVErrorID id = QV::QVErrorID::ErrOK;
    // Decides which way the row is tested. A failure row that left this empty would be run as a
    // success.
    std::string message = std::string();
};

// GoogleTest finds this overload through the parameter's type and prints the row's name with it.
// Without it a failing row would be shown as a dump of the object's bytes.
void PrintTo(const ManifestCase& testCase, std::ostream* stream) {
    *stream << testCase.name;
}

// The device shape of an input, with the padded channel still in it: four channels, of which
// kChannel marks the last as padding.
const Shape kImage{1, 224, 224, 4};
const Shape kLogits{1, 1, 1, 1024};
// Padding is a flat list of before and after pairs, one pair for each of four dimensions, which is
// why its length is 8. This is the value a tensor gets when the manifest says nothing about its
// padding.
const Shape kZeros(8, 0);
// The last number is the "after" part of dimension 3. On kImage it marks 1 of the 4 channels as
// padding and leaves 3.
const Shape kChannel{0, 0, 0, 0, 0, 0, 0, 1};

// Besides single faults, some rows hold two faults at once and fix which is reported. A wrong
// vector length is reported for inputs before outputs, and it comes ahead of both a list that is
// too short and an input of the wrong rank. Changing the order of the checks changes the expected
// reports in those rows.
std::vector<ManifestCase> manifestCases() {
    // The manifest's scale passes through single precision and the test compares scales exactly,
    // so the expected value has to take the same route. A scale such as 0.5 is exact in both
    // precisions and can be written directly.
    const double scale01 = static_cast<double>(0.1F);
    // The padding limit is the device dimension itself: 2 before and 2 after on a size of 4 is
    // accepted, 3 and 2 make 5 and are refused, as are 80 and 9 on a size of 88. A manifest's -1
    // turns into 18446744073709551615 when read as unsigned, so it fails the same check. An input
    // must have rank 4, but an output of shape 1x1000 keeps its padding without being measured
    // against it.
    return {
        {"EmptyObjectGivesDefaults", {kImage}, {kLogits}, "{}", {kZeros}, {kZeros}, {{1.0, 128}}},
        {"AllKeys",
         {kImage},
         {kLogits, {1, 20, 20, 88}},
         R"({"n_padded_ch_inputs": [[0,0,0,0,0,0,0,1]],
             "n_padded_ch_outputs": [[0,0,0,0,0,0,0,24], [0,0,0,0,0,0,0,3]],
             "dequantize_params": [[0.5, -3.7], [0.1, 0]]})",
         {kChannel},
         {{0, 0, 0, 0, 0, 0, 0, 24}, {0, 0, 0, 0, 0, 0, 0, 3}},
         {{0.5, 125}, {scale01, 128}}},
        {"ZeroPointTruncatedTowardZero",
         {kImage},
         {kLogits},
         R"({"dequantize_params": [[0.05, 2.9]]})",
         {kZeros},
         {kZeros},
         {{static_cast<double>(0.05F), 130}}},
        {"TopLevelArray",
         {kImage},
         {kLogits},
         "[1, 2]",
         {},
         {},
         {},
         QV::QVErrorID::ErrBadParameter,
         "Axelera runtime error: The manifest must be a JSON object; its top level is array."},
        {"TopLevelEmptyArray",
         {kImage},
         {kLogits},
         "[]",
         {},
         {},
         {},
         QV::QVErrorID::ErrBadParameter,
         "Axelera runtime error: The manifest must be a JSON object; its top level is array."},
        {"TopLevelNumber",
         {kImage},
         {kLogits},
         "7",
         {},
         {},
         {},
         QV::QVErrorID::ErrBadParameter,
         "Axelera runtime error: The manifest must be a JSON object; its top level is number."},
        {"TopLevelNull",
         {kImage},
         {kLogits},
         "null",
         {},
         {},
         {},
         QV::QVErrorID::ErrBadParameter,
         "Axelera runtime error: The manifest must be a JSON object; its top level is null."},
        {"TopLevelString",
         {kImage},
         {kLogits},
         R"("{}")",
         {},
         {},
         {},
         QV::QVErrorID::ErrBadParameter,
         "Axelera runtime error: The manifest must be a JSON object; its top level is string."},
        {"TopLevelBoolean",
         {kImage},
         {kLogits},
         "true",
         {},
         {},
         {},
         QV::QVErrorID::ErrBadParameter,
         "Axelera runtime error: The manifest must be a JSON object; its top level is boolean."},
        {"ExtraEntriesAndKeysIgnored",
         {kImage},
         {kLogits},
         R"({"n_padded_ch_inputs": [[0,0,0,0,0,0,0,1], [1,2,3]],
             "dequantize_params": [[0.5, 1, 9], [2.0, 2], []], "other": null})",
         {kChannel},
         {kZeros},
         {{0.5, 129}}},
        {"PaddingMayTakeAWholeDimension",
         {{1, 2, 2, 4}},
         {kLogits},
         R"({"n_padded_ch_inputs": [[0,0,0,0,0,0,2,2]]})",
         {{0, 0, 0, 0, 0, 0, 2, 2}},
         {kZeros},
         {{1.0, 128}}},
        {"OutputsOfAnotherRankAreLeftToDelivery",
         {kImage},
         {{1, 1000}},
         R"({"n_padded_ch_outputs": [[0,0,0,0,0,0,0,24]]})",
         {kZeros},
         {{0, 0, 0, 0, 0, 0, 0, 24}},
         {{1.0, 128}}},
        {"InputPaddingOfSeven",
         {kImage},
         {kLogits},
         R"({"n_padded_ch_inputs": [[0,0,0,0,0,0,1]]})",
         {},
         {},
         {},
         QV::QVErrorID::ErrNotSupported,
         "Axelera runtime error: Input padding vector for Axelera models must be length=8. "
         "Actual length: 7"},
        {"OutputPaddingOfNine",
         {kImage},
         {kLogits},
         R"({"n_padded_ch_outputs": [[0,0,0,0,0,0,0,0,1]]})",
         {},
         {},
         {},
         QV::QVErrorID::ErrNotSupported,
         "Axelera runtime error: Output padding vector for Axelera models must be length=8. "
         "Actual length: 9"},
        {"InputFaultBeforeOutputFault",
         {kImage},
         {kLogits},
         R"({"n_padded_ch_inputs": [[0,0,0,0,0,0,0,0,0]], "n_padded_ch_outputs": [[0]]})",
         {},
         {},
         {},
         QV::QVErrorID::ErrNotSupported,
         "Axelera runtime error: Input padding vector for Axelera models must be length=8. "
         "Actual length: 9"},
        {"LengthFaultBeforeShortList",
         {kImage, kImage},
         {kLogits},
         R"({"n_padded_ch_inputs": [[0,0,0,0,0,0,0,1]], "n_padded_ch_outputs": [[0,0]]})",
         {},
         {},
         {},
         QV::QVErrorID::ErrNotSupported,
         "Axelera runtime error: Output padding vector for Axelera models must be length=8. "
         "Actual length: 2"},
        {"LengthFaultBeforeRank",
         {{1, 224, 224}},
         {kLogits},
         R"({"n_padded_ch_outputs": [[0,0,0,0,0,0,0,0,0,0]]})",
         {},
         {},
         {},
         QV::QVErrorID::ErrNotSupported,
         "Axelera runtime error: Output padding vector for Axelera models must be length=8. "
         "Actual length: 10"},
        {"TooFewInputEntries",
         {kImage, kImage},
         {kLogits},
         R"({"n_padded_ch_inputs": [[0,0,0,0,0,0,0,1]]})",
         {},
         {},
         {},
         QV::QVErrorID::ErrBadParameter,
         "Axelera runtime error: Manifest key \"n_padded_ch_inputs\" has 1 entries, the model has "
         "2 inputs."},
        {"TooFewOutputEntries",
         {kImage},
         {kLogits, kLogits},
         R"({"n_padded_ch_outputs": [[0,0,0,0,0,0,0,1]]})",
         {},
         {},
         {},
         QV::QVErrorID::ErrBadParameter,
         "Axelera runtime error: Manifest key \"n_padded_ch_outputs\" has 1 entries, the model "
         "has 2 outputs."},
        {"TooFewDequantisationEntries",
         {kImage},
         {kLogits, kLogits},
         R"({"dequantize_params": [[0.5, 0]]})",
         {},
         {},
         {},
         QV::QVErrorID::ErrBadParameter,
         "Axelera runtime error: Manifest key \"dequantize_params\" has 1 entries, the model has "
         "2 outputs."},
        {"DequantisationEntryOfOneNumber",
         {kImage},
         {kLogits},
         R"({"dequantize_params": [[0.5]]})",
         {},
         {},
         {},
         QV::QVErrorID::ErrBadParameter,
         "Axelera runtime error: Manifest key \"dequantize_params\" entry 0 has 1 numbers; "
         "expected at least 2: [scale, zero point]."},
        {"ZeroPointOutOfRange",
         {kImage},
         {kLogits},
         R"({"dequantize_params": [[0.5, 1e30]]})",
         {},
         {},
         {},
         QV::QVErrorID::ErrBadParameter,
         "Axelera runtime error: Manifest key \"dequantize_params\" entry 0 has the zero point "
         "1e+30, outside the 64-bit integer range."},
        {"InputOfRankThree",
         {{1, 224, 224}},
         {kLogits},
         "{}",
         {},
         {},
         {},
         QV::QVErrorID::ErrNotSupported,
         "Axelera runtime error: Axelera model input 0 has a 3d shape (1x224x224). Supported: 4d "
         "shapes in format of AxBxCxD."},
        {"InputPaddingBeyondItsDimension",
         {{1, 4, 4, 4}},
         {kLogits},
         R"({"n_padded_ch_inputs": [[0,0,3,2,0,0,0,0]]})",
         {},
         {},
         {},
         QV::QVErrorID::ErrBadParameter,
         "Axelera runtime error: Input padding of Axelera model input 0 exceeds dimension 1: 3 "
         "before + 2 after > device size 4 (device shape 1x4x4x4)."},
        {"NegativePaddingWraps",
         {kImage},
         {kLogits},
         R"({"n_padded_ch_inputs": [[0,0,0,0,0,0,-1,0]]})",
         {},
         {},
         {},
         QV::QVErrorID::ErrBadParameter,
         "Axelera runtime error: Input padding of Axelera model input 0 exceeds dimension 3: "
         "18446744073709551615 before + 0 after > device size 4 (device shape 1x224x224x4)."},
        {"OutputPaddingBeyondItsDimension",
         {kImage},
         {kLogits, {1, 20, 20, 88}},
         R"({"n_padded_ch_outputs": [[0,0,0,0,0,0,0,24], [0,0,0,0,0,0,80,9]]})",
         {},
         {},
         {},
         QV::QVErrorID::ErrBadParameter,
         "Axelera runtime error: Output padding of Axelera model output 1 exceeds dimension 3: 80 "
         "before + 9 after > device size 88 (device shape 1x20x20x88)."},
    };
}

class ManifestTable : public ::testing::TestWithParam<ManifestCase> {};

// Runs one row on a model that has shapes but no manifest values yet. The row's message selects
// between the refusal, with its check that nothing changed, and the full comparison of the
// descriptors.
TEST_P(ManifestTable, AppliesOrRejectsTheManifest) {
    const ManifestCase& testCase = GetParam();
    AxeleraModel model;
    describe(model, testCase.inputShapes, testCase.outputShapes);
    // Parsed outside expectReport, so a typing slip in a row's JSON shows up as a parse exception
    // and cannot be taken for the report under test.
    const json manifest = json::parse(testCase.manifest);
    if (!testCase.message.empty()) {
        expectReport([&] { model.applyManifest(manifest); }, testCase.id, testCase.message);
        // Both lists are looked at whichever side the fault is on. In the row
        // OutputPaddingBeyondItsDimension the first output's entry is valid and yet must not have
        // been stored when the second one is refused.
        for (const TensorDescriptor& descriptor : model.inputs) {
            EXPECT_TRUE(descriptor.padding.empty()) << "no descriptor changes on a failure";
        }
        for (const TensorDescriptor& descriptor : model.outputs) {
            EXPECT_TRUE(descriptor.padding.empty()) << "no descriptor changes on a failure";
        }
        return;
    }
    model.applyManifest(manifest);
    // A fatal check, since the loop below indexes the expected list with the model's count.
    ASSERT_EQ(model.inputs.size(), testCase.inputPadding.size());
    for (size_t i = 0; i < model.inputs.size(); ++i) {
        EXPECT_EQ(model.inputs[i].padding, testCase.inputPadding[i]) << "input " << i;
        // The shape stays the full device shape: padding is recorded beside it and not subtracted
        // from it.
        EXPECT_EQ(model.inputs[i].shape, testCase.inputShapes[i]) << "input " << i;
        EXPECT_EQ(model.inputs[i].quant.axis, -1);
        ASSERT_EQ(model.inputs[i].quant.scales.size(), 1U);
        // The manifest's dequantize_params describe outputs. Inputs therefore keep scale 1.0 and
        // zero point 0 even in rows that give that key, and they do not get the 128 that is added
        // to an output's zero point.
        EXPECT_EQ(model.inputs[i].quant.scales[0].scale, 1.0) << "inputs keep the default";
        EXPECT_EQ(model.inputs[i].quant.scales[0].zero_point, 0) << "inputs keep the default";
    }
    ASSERT_EQ(model.outputs.size(), testCase.outputPadding.size());
    for (size_t i = 0; i < model.outputs.size(); ++i) {
        EXPECT_EQ(model.outputs[i].padding, testCase.outputPadding[i]) << "output " << i;
        // Axis -1 goes with a scale list of exactly one entry, whether the numbers come from the
        // manifest or are the defaults.
        EXPECT_EQ(model.outputs[i].quant.axis, -1);
        ASSERT_EQ(model.outputs[i].quant.scales.size(), 1U);
        // Compared for equality, not within a tolerance: a scale that had skipped the step through
        // single precision would differ by a tiny amount and must fail here.
        EXPECT_EQ(model.outputs[i].quant.scales[0].scale, testCase.quantisation[i].scale)
            << "output " << i;
        EXPECT_EQ(model.outputs[i].quant.scales[0].zero_point, testCase.quantisation[i].zeroPoint)
            << "output " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ManifestTable, ::testing::ValuesIn(manifestCases()),
                         [](const ::testing::TestParamInfo<ManifestCase>& param) {
                             // The row's name becomes part of the test's name, so it has to be
                             // unique in the table and made of letters and digits; GoogleTest
                             // rejects duplicates and names with spaces or punctuation.
                             return std::string(param.param.name);
                         });

// 0.1 has no exact binary form, and its nearest single-precision value is about 1.5e-9 above it.
// Widened to double it stays at 0.10000000149..., so the three checks together rule out a scale
// that was kept in double precision from the start.
TEST(Manifest, ScaleIsTheWidenedSinglePrecisionValue) {
    AxeleraModel model;
    describe(model, {kImage}, {kLogits});
    model.applyManifest(json::parse(R"({"dequantize_params": [[0.1, 0]]})"));
    const double scale = model.outputs[0].quant.scales[0].scale;
    EXPECT_EQ(scale, static_cast<double>(0.1F));
    EXPECT_NE(scale, 0.1);
    EXPECT_NEAR(scale, 0.100000001490116, 1e-15);
}

// The JSON library's own type error must not escape as it is. It is turned into a report that puts
// the manifest key, and the path when one is known, in front of the library's text.
TEST(Manifest, ValuesOfTheWrongTypeAreReportedWithTheKeyAndTheManifestsPath) {
    struct WrongType {
        const char* text;
        const char* key;
        // The library's message word for word, including its error number, so these rows depend on
        // how nlohmann::json phrases a type error.
        const char* libraryText;
    };
    const WrongType manifests[] = {
        {R"({"n_padded_ch_inputs": null})", "n_padded_ch_inputs",
         "[json.exception.type_error.302] type must be array, but is null"},
        {R"({"n_padded_ch_outputs": "0,0,0,0,0,0,0,1"})", "n_padded_ch_outputs",
         "[json.exception.type_error.302] type must be array, but is string"},
        {R"({"dequantize_params": [[0.5, "zero"]]})", "dequantize_params",
         "[json.exception.type_error.302] type must be number, but is string"},
        {R"({"dequantize_params": {"scale": 0.5}})", "dequantize_params",
         "[json.exception.type_error.302] type must be array, but is object"},
    };
    for (const WrongType& wrong : manifests) {
        // With an empty path the report leaves out the whole " in ..." part and does not show a
        // blank name.
        for (const std::string path : {"/models/m/manifest.json", ""}) {
            AxeleraModel model;
            describe(model, {kImage}, {kLogits});
            const std::string where = path.empty() ? "" : " in " + path;
            expectReport([&] { model.applyManifest(json::parse(wrong.text), path); },
                         QV::QVErrorID::ErrBadParameter,
                         std::string("Axelera runtime error: Manifest key \"") + wrong.key + "\"" +
                             where + " cannot be read: " + wrong.libraryText);
            // Holds for the dequantize_params rows too, where the fault is in a key that does not
            // concern inputs: a value that cannot be read leaves the input's padding unset.
            EXPECT_TRUE(model.inputs[0].padding.empty()) << wrong.text;
        }
    }
}

// The manifest's path is the model's path with the file name replaced. A bare file name has no
// folder part, and the result must then stay relative, with no slash in front that would point at
// the root folder.
TEST(Manifest, LiesBesideTheModelFile) {
    EXPECT_EQ(AxeleraModel::manifestPath("/models/resnet/model.axsim"),
              "/models/resnet/manifest.json");
    EXPECT_EQ(AxeleraModel::manifestPath("model.axsim"), "manifest.json");
}

// --- loading through the library ---------------------------------------------------------------

// Every release the model asks of the library, in order, forwarded to the simulator.
std::vector<void*> destroyed;
// The library's own release function, saved by SetUpTestSuite before the hook takes its place. It
// is null until then, so recordingDestroy must not be called earlier.
int32_t (*simulatorDestroy)(void*) = nullptr;

// Has the signature of the binding's axr_destroy entry, which it replaces. The object is still
// released, and the library's return value is passed back unchanged, so the model behaves as it
// would without the hook.
int32_t recordingDestroy(void* object) {
    // Noted before the object is released. From then on the pointer serves for comparison and must
    // not be followed.
    destroyed.push_back(object);
    return simulatorDestroy(object);
}

// The defaults are the one element type a model may have, signed 8-bit, so a test names bits and
// kind just when it wants a refusal.
json tensor(const Shape& shape, int bits = 8, const char* kind = "signed") {
    return json{{"shape", shape}, {"bits", bits}, {"kind", kind}};
}

// A model folder of its own, with the model file and its manifest.
class ModelFolder {
  public:
    // This file and the manifest share a folder because the loader is given the model's path alone
    // and works out the manifest's path from it.
    std::string modelPath() const { return path("model.axsim"); }
    std::string manifestPath() const { return path("manifest.json"); }

    // Writing again replaces the model at the same path, which lets a test load with a fault,
    // write the model without it and load again. With no faults given, the entry is a JSON null.
    void writeModel(const std::vector<json>& inputs, const std::vector<json>& outputs,
                    const json& faults = json()) const {
        QVTest::writeJsonFile(
            modelPath(),
            QVTest::simModel(inputs, outputs, {{"device_time_us", 0}, {"faults", faults}}));
    }
    // Takes raw text and not a JSON value, so that tests can write manifests that are malformed or
    // nested too deeply.
    void writeManifest(const std::string& text) const { folder.write("manifest.json", text); }
    void writeFile(const std::string& name, const std::string& text) const {
        folder.write(name, text);
    }
    std::string path(const std::string& name) const { return folder.path() + "/" + name; }

  private:
    QVTest::TempFolder folder;
};

// The configuration text for a simulated machine: cardsConfiguration(2) lists metis-0:1:0 and
// metis-0:2:0. The list starts as an explicit empty array, so zero cards gives "cards": [] where a
// default JSON value would give null.
std::string cardsConfiguration(int cards) {
    json list = json::array();
    for (int i = 0; i < cards; ++i) {
        list.push_back({{"name", "metis-0:" + std::to_string(i + 1) + ":0"}});
    }
    return json{{"cards", list}}.dump();
}

// Loads go through the global binding AX_lib to the simulator, with the release function hooked so
// that tests can check what was released and in which order. The binding and the hook last for the
// whole process, while the folder is new for each test.
class ModelLoading : public ::testing::Test {
  protected:
    // Runs before the first test of the suite. If the binding is already loaded, as when the suite
    // is repeated in one process, the library and the hook are left as they are.
    static void SetUpTestSuite() {
        if (AX_lib.handle == nullptr) {
            AX_lib.load(AXSIM_LIBRARY_PATH);
            // Must come before the next line. In the other order the saved pointer would be the
            // hook itself, and the first release would call itself without end.
            simulatorDestroy = AX_lib.axr_destroy;
            AX_lib.axr_destroy = recordingDestroy;
        }
    }
    // The list is global, so releases made while the previous test's models went out of scope
    // would otherwise be counted in this one.
    void SetUp() override { destroyed.clear(); }

    ModelFolder folder;
};

// Follows the values from both sources into one description. Shapes come from the library; padding
// and quantisation come from the manifest, with zero points -14 and -12 stored as 114 and 116
// after 128 is added.
TEST_F(ModelLoading, DescribesEveryTensorFromTheLibraryAndTheManifest) {
    folder.writeModel({tensor({1, 224, 224, 4})},
                      {tensor({1, 1, 1, 1024}), tensor({1, 20, 20, 88})});
    folder.writeManifest(R"({"n_padded_ch_inputs": [[0,0,0,0,0,0,0,1]],
                            "n_padded_ch_outputs": [[0,0,0,0,0,0,0,24], [0,0,0,0,0,0,0,3]],
                            "dequantize_params": [[0.0235, -14], [0.05, -12]]})");
    AxeleraModel model;
    model.loadModelInstance(folder.modelPath(), 0);
    EXPECT_NE(model.context, nullptr);
    EXPECT_NE(model.instance, nullptr);
    ASSERT_EQ(model.numInputs, 1U);
    ASSERT_EQ(model.inputs.size(), 1U);
    EXPECT_EQ(model.inputs[0].shape, kImage);
    EXPECT_EQ(model.inputs[0].padding, kChannel);
    ASSERT_EQ(model.numOutputs, 2U);
    ASSERT_EQ(model.outputs.size(), 2U);
    EXPECT_EQ(model.outputs[0].shape, kLogits);
    EXPECT_EQ(model.outputs[1].shape, (Shape{1, 20, 20, 88}));
    EXPECT_EQ(model.outputs[1].padding, (Shape{0, 0, 0, 0, 0, 0, 0, 3}));
    EXPECT_EQ(model.outputs[0].quant.scales[0].scale, static_cast<double>(0.0235F));
    EXPECT_EQ(model.outputs[0].quant.scales[0].zero_point, 114);
    EXPECT_EQ(model.outputs[1].quant.scales[0].scale, static_cast<double>(0.05F));
    EXPECT_EQ(model.outputs[1].quant.scales[0].zero_point, 116);
    // The amount added to the outputs' zero points above. Adding 128 takes the signed 8-bit range
    // -128..127 to 0..255.
    EXPECT_EQ(model.zeroPointOffset, 128);
}

TEST_F(ModelLoading, ReadingTheDescriptionIsOneFullLevelScope) {
    folder.writeModel({tensor({1, 8, 8, 4})}, {tensor({1, 1, 1, 16})});
    folder.writeManifest("{}");
    // Built after the files are written and before the load, so that the load's records are the
    // ones it collects.
    AxeleraTraceTest::TraceRecordCapture capture(QVTrace::Level::Full);
    AxeleraModel model;
    model.loadModelInstance(folder.modelPath(), 0);
    const std::vector<AxeleraTraceTest::CapturedRecord> records = capture.records();
    // Exactly one Enter and one Leave: a further scope at this level during the load would break
    // the count. The check is fatal because both records are indexed next.
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].type, QVTrace::TracingFacility::Enter);
    EXPECT_EQ(records[1].type, QVTrace::TracingFacility::Leave);
    for (const AxeleraTraceTest::CapturedRecord& record : records) {
        EXPECT_EQ(record.name, "Axelera_Runtime::Axelera_DeviceHandler::read_model_params");
        EXPECT_EQ(record.level, QVTrace::Level::Full);
    }
}

// Uses the sample models from the folder the build passes in, not files written by the test. Each
// must load together with the manifest beside it and show the expected number of outputs.
TEST_F(ModelLoading, SampleModelsLoad) {
    const std::pair<const char*, uint64_t> samples[] = {{"resnet50-sim", 1}, {"yolo-sim", 3}};
    for (const auto& [name, outputCount] : samples) {
        AxeleraModel model;
        model.loadModelInstance(std::string(QV_SAMPLE_MODELS_DIR) + "/" + name + "/model.axsim", 0);
        EXPECT_EQ(model.numInputs, 1U) << name;
        EXPECT_EQ(model.numOutputs, outputCount) << name;
    }
}

TEST_F(ModelLoading, BareFileNameFindsTheManifestInTheCurrentFolder) {
    folder.writeModel({tensor({1, 8, 8, 4})}, {tensor({1, 1, 1, 16})});
    folder.writeManifest(R"({"n_padded_ch_inputs": [[0,0,0,0,0,0,0,1]]})");
    // The current folder belongs to the whole process. It is put back both after a normal load and
    // in the catch block before the exception goes on, or the tests that follow would run inside
    // this test's folder.
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(std::filesystem::path(folder.modelPath()).parent_path());
    // Declared outside the try block so that it can still be checked once the folder has been put
    // back.
    AxeleraModel model;
    try {
        model.loadModelInstance("model.axsim", 0);
    } catch (...) {
        std::filesystem::current_path(previous);
        throw;
    }
    std::filesystem::current_path(previous);
    // The padding is not the default, so it can only have come from the manifest in the current
    // folder.
    EXPECT_EQ(model.inputs[0].padding, kChannel);
}

// Three ways to let go of a loaded model are checked for the same order: loading over it,
// destroying it and calling unload. The instance belongs to the context, so it has to go first.
TEST_F(ModelLoading, ReleasesTheInstanceBeforeItsContext) {
    folder.writeModel({tensor({1, 8, 8, 4})}, {tensor({1, 1, 1, 16})});
    folder.writeManifest("{}");
    void* instance = nullptr;
    void* context = nullptr;
    {
        AxeleraModel model;
        model.loadModelInstance(folder.modelPath(), 0);
        instance = model.instance.get();
        context = model.context.get();
        // Loading again over a loaded model releases the old one first, in the same order.
        model.loadModelInstance(folder.modelPath(), 0);
        EXPECT_EQ(destroyed, (std::vector<void*>{instance, context}));
        // Forgets the releases caused by the second load and takes the handles of the new pair,
        // which are the ones the end of the scope must release.
        destroyed.clear();
        instance = model.instance.get();
        context = model.context.get();
    }
    // The model has gone out of scope, so these two entries come from its destructor. The pointers
    // were copied beforehand and are just compared.
    EXPECT_EQ(destroyed, (std::vector<void*>{instance, context}));

    AxeleraModel model;
    model.loadModelInstance(folder.modelPath(), 0);
    instance = model.instance.get();
    context = model.context.get();
    // Drops the entries left by the scope above, so the list shows what unload does and nothing
    // more.
    destroyed.clear();
    model.unload();
    EXPECT_EQ(destroyed, (std::vector<void*>{instance, context}));
    // unload also resets the description. Counts left behind without their descriptors would make
    // the object look as if it still had tensors.
    EXPECT_EQ(model.instance, nullptr);
    EXPECT_EQ(model.context, nullptr);
    EXPECT_EQ(model.numInputs, 0U);
    EXPECT_TRUE(model.inputs.empty());
    EXPECT_EQ(model.numOutputs, 0U);
    EXPECT_TRUE(model.outputs.empty());
}

// Valid indexes run from 0 to the number of cards less one, so with one card index 1 is the first
// to be refused. By then the context is open but no instance exists, which is the half-loaded
// state the test goes on to release.
TEST_F(ModelLoading, DeviceIndexBeyondTheListedCardsFailsAndCanBeRetried) {
    folder.writeModel({tensor({1, 8, 8, 4})}, {tensor({1, 1, 1, 16})});
    folder.writeManifest("{}");
    AxeleraModel model;
    expectReport([&] { model.loadModelInstance(folder.modelPath(), 1); },
                 QV::QVErrorID::ErrDeviceNotFound,
                 "Axelera runtime error: Axelera device index 1 is out of range: the library lists "
                 "1 device(s).");
    EXPECT_EQ(model.instance, nullptr);
    ASSERT_NE(model.context, nullptr) << "kept for the release";
    void* context = model.context.get();
    model.unload();
    // A single entry: with no instance loaded, just the context is released.
    EXPECT_EQ(destroyed, (std::vector<void*>{context}));
    model.loadModelInstance(folder.modelPath(), 0);
    EXPECT_NE(model.instance, nullptr);
}

// The cards are counted anew at each load and not remembered from an earlier one. The same index 1
// loads with two cards in the configuration and is refused once the file lists one.
TEST_F(ModelLoading, CardGoneSinceDiscoveryIsALoadError) {
    folder.writeModel({tensor({1, 8, 8, 4})}, {tensor({1, 1, 1, 16})});
    folder.writeManifest("{}");
    folder.writeFile("cards.json", cardsConfiguration(2));
    // Held in a named variable so that the setting lasts for all the loads below. The later steps
    // rewrite the file and leave the variable's value alone.
    const QVTest::ScopedEnv configuration("AXSIM_CONFIG", folder.path("cards.json"));
    AxeleraModel model;
    model.loadModelInstance(folder.modelPath(), 1);
    EXPECT_NE(model.instance, nullptr);

    folder.writeFile("cards.json", cardsConfiguration(1));
    expectReport([&] { model.loadModelInstance(folder.modelPath(), 1); },
                 QV::QVErrorID::ErrDeviceNotFound,
                 "Axelera runtime error: Axelera device index 1 is out of range: the library lists "
                 "1 device(s).");

    // With an empty list even index 0 is out of range, so the smallest index needs the check as
    // well.
    folder.writeFile("cards.json", cardsConfiguration(0));
    expectReport([&] { model.loadModelInstance(folder.modelPath(), 0); },
                 QV::QVErrorID::ErrDeviceNotFound,
                 "Axelera runtime error: Axelera device index 0 is out of range: the library lists "
                 "0 device(s).");
}

TEST_F(ModelLoading, FailedInstanceLoadKeepsTheContextForReleaseAndRetry) {
    // The failure is written into the model file itself. The device index is valid, so the load
    // gets past the card check and fails at the instance.
    folder.writeModel({tensor({1, 8, 8, 4})}, {tensor({1, 1, 1, 16})},
                      json{{"load_instance_error", "no free core"}});
    folder.writeManifest("{}");
    AxeleraModel model;
    // The report asks the library for its last-error text, which the simulator keeps in a
    // thread-local string. Loaded on a thread of its own, so that string does not stay in the
    // main thread's dynamic TLS, whose scan at exit crashes LeakSanitizer's tracer here.
    std::thread([&] {
        expectReport([&] { model.loadModelInstance(folder.modelPath(), 0); },
                     QV::QVErrorID::ErrLoadModel,
                     "Axelera runtime error: Model loading onto Axelera device failed");
    }).join();
    // The thread has been joined, so its changes to the model are complete and can be read here
    // without a lock.
    EXPECT_EQ(model.instance, nullptr);
    ASSERT_NE(model.context, nullptr);
    void* context = model.context.get();
    model.unload();
    EXPECT_EQ(destroyed, (std::vector<void*>{context}));

    // The same model without the fault. The object that failed and was unloaded must then load as
    // a new one would.
    folder.writeModel({tensor({1, 8, 8, 4})}, {tensor({1, 1, 1, 16})});
    model.loadModelInstance(folder.modelPath(), 0);
    EXPECT_NE(model.instance, nullptr);
    EXPECT_EQ(model.numInputs, 1U);
}

// The folder has no manifest either, yet the report is about the model: the library's load comes
// before the manifest is read.
TEST_F(ModelLoading, MissingModelFileIsALoadError) {
    AxeleraModel model;
    expectReport([&] { model.loadModelInstance(folder.path("absent.axsim"), 0); },
                 QV::QVErrorID::ErrLoadModel,
                 "Axelera runtime error: Model loading onto Axelera device failed");
}

TEST_F(ModelLoading, RejectsTensorsOtherThanSignedEightBit) {
    struct TypeCase {
        std::vector<json> inputs;
        std::vector<json> outputs;
        QV::QVErrorID id;
        std::string message;
    };
    // An 8-bit unsigned input is a known type that is not allowed; the other two are no known type
    // at all and bring the type mapping's report through the load unchanged. The second row has a
    // valid first output, so the check must go past index 0.
    const TypeCase cases[] = {
        {{tensor({1, 8, 8, 4}, 8, "unsigned")},
         {tensor({1, 1, 1, 16})},
         QV::QVErrorID::ErrNotSupported,
         "Axelera runtime error: Axelera models with inputs of data type uint8_t are not "
         "supported. Supported types: [int8_t]."},
        {{tensor({1, 8, 8, 4})},
         {tensor({1, 1, 1, 16}), tensor({1, 1, 1, 16}, 16, "float")},
         QV::QVErrorID::ErrBadParameter,
         "Axelera runtime error: Axelera model output: 16-bit floats are not supported. Supported "
         "types: [32, 64]"},
        {{tensor({1, 8, 8, 4}, 24, "signed")},
         {tensor({1, 1, 1, 16})},
         QV::QVErrorID::ErrBadParameter,
         "Axelera runtime error: Invalid data type provided by Axelera model input. Accepted "
         "values for argument \"bits\": [8, 16, 32, 64]. Actual value: 24. Accepted values for "
         "argument \"type\": [0 = unsigned, 1 = signed, 2 = float]. Actual value: 1."},
    };
    // A valid manifest for all the rows, which leaves the element type as the one thing wrong.
    folder.writeManifest("{}");
    for (const TypeCase& testCase : cases) {
        folder.writeModel(testCase.inputs, testCase.outputs);
        AxeleraModel model;
        expectReport([&] { model.loadModelInstance(folder.modelPath(), 0); }, testCase.id,
                     testCase.message);
    }
}

// The manifest's own object is one level: an unknown key may hold 255 more, not 256.
TEST_F(ModelLoading, ManifestNestedBeyondTheLimitIsRefusedWithoutWalkingItsDepth) {
    folder.writeModel({tensor({1, 8, 8, 4})}, {tensor({1, 1, 1, 16})});
    AxeleraModel model;
    // The outer object is level 1 and the arrays add 255, which makes exactly the 256 levels that
    // are accepted. The key is unknown, so its content is ignored and the input gets the default
    // padding.
    folder.writeManifest(R"({"other": )" + QVTest::nestedArrays(255) + "}");
    model.loadModelInstance(folder.modelPath(), 0);
    EXPECT_EQ(model.inputs[0].padding, kZeros);

    const std::string refusal =
        "JSON document too deeply nested: arrays and objects in the text go more than 256 "
        "levels deep; at most 256 are accepted";
    // The first text has 1 + 256 = 257 levels, one too many. The other two go far deeper, one
    // under a key the loader reads and one with no object around it. That last one gets the
    // nesting report and not the one about a top level that is an array, so depth is checked
    // first.
    for (const std::string& manifest :
         {R"({"other": )" + QVTest::nestedArrays(256) + "}",
          R"({"n_padded_ch_inputs": )" +
              QVTest::nestedArrays(QVTest::kManifestBreakingNesting, "0") + "}",
          QVTest::nestedArrays(QVTest::kManifestBreakingNesting)}) {
        folder.writeManifest(manifest);
        AxeleraModel refused;
        expectReport([&] { refused.loadModelInstance(folder.modelPath(), 0); },
                     QV::QVErrorID::ErrParse, refusal);
    }
}

// Nothing has written a manifest yet when the first load runs, so reading it fails and the report
// gives the full path that was tried.
TEST_F(ModelLoading, ReportsAMissingOrMalformedManifest) {
    folder.writeModel({tensor({1, 8, 8, 4})}, {tensor({1, 1, 1, 16})});
    AxeleraModel model;
    expectReport([&] { model.loadModelInstance(folder.modelPath(), 0); },
                 QV::QVErrorID::ErrFileRead, "Error reading file " + folder.manifestPath());

    // The object's closing brace is left out. The file can be read, so the failure moves from
    // ErrFileRead to ErrParse.
    folder.writeManifest("{\"n_padded_ch_inputs\": [[0,0,0,0,0,0,0,1]]");
    try {
        // Uses the object whose last load failed, without an unload in between: a new load has to
        // cope with what the failed one left behind.
        model.loadModelInstance(folder.modelPath(), 0);
        // Reached when the load does not throw. Without this line the test would pass although the
        // malformed text had been accepted.
        ADD_FAILURE() << "malformed manifest accepted";
    } catch (const QV::QVException& error) {
        EXPECT_EQ(error.id, QV::QVErrorID::ErrParse);
    }
}

}  // namespace
