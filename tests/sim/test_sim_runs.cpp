// Runs of the simulated runtime: the bytes each operation computes, argument checks, injected
// faults, and the lifetime of handles.
#include "axruntime.h"
#include "sim_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace {

using namespace axsim_test;
using nlohmann::json;

// Instant runs: these tests are about bytes and texts, not time.
class SimRun : public ::testing::Test {
  protected:
    // The default text sets the time scale to 0; SimFaults passes its own text to add cards with
    // faults.
    explicit SimRun(const std::string& configText = R"({"device_time_scale": 0})")
        : config_(folder_.write("axsim.json", configText)) {}

    // The relative path is fixed, so a test that needs two model files at once writes the second
    // through `folder_` under another name.
    std::string writeModel(const std::string& text) const {
        return folder_.write("m/model.axsim", text);
    }

    // Declared before `config_` because members are initialised in this order and the initialiser
    // of `config_` calls `folder_.write`. Destruction runs the other way, so the folder outlives
    // the variable that refers to a file in it.
    TempFolder folder_;
    ConfigVariable config_;
};

// The tests below take their expected bytes from `simulatorChecksum` itself, so these literals are
// what ties the helper to fixed values. The argument is a list of buffers, and the empty list has
// a checksum too.
TEST(SimChecksum, KnownAnswers) {
    std::vector<uint8_t> oneToTen(10);
    std::iota(oneToTen.begin(), oneToTen.end(), uint8_t{1});
    EXPECT_EQ(simulatorChecksum({}), 0xefd01f60ba992926ULL);
    EXPECT_EQ(simulatorChecksum({oneToTen}), 0xa5d1ea4e1b34061aULL);
    EXPECT_EQ(simulatorChecksum({oneToTen, {0xff}}), 0x09f6f56ab5d8d8f9ULL);
}

// One run covers six outputs, each with its own operation, so a result written to the wrong output
// or past its length shows up against the neighbours' expected bytes.
TEST_F(SimRun, EveryOperationWritesExactlyItsBytes) {
    // Input 0 takes 2 * 5 = 10 bytes and input 1 takes 3 * 16 bits = 6 bytes; the buffers below
    // must have these sizes. The last output names no operation, which tests the default.
    const std::string path = writeModel(
        modelText({{{"shape", {2, 5}}}, {{"shape", {3}}, {"bits", 16}, {"kind", "unsigned"}}},
                  {{{"shape", {7}}, {"compute", {{"op", "copy"}, {"input", 0}, {"offset", 4}}}},
                   {{"shape", {12}}, {"compute", {{"op", "checksum"}}}},
                   {{"shape", {9}}, {"compute", {{"op", "checksum"}, {"inputs", {1, 0}}}}},
                   {{"shape", {3}}, {"compute", {{"op", "fill"}, {"value", -3}}}},
                   {{"shape", {5}}, {"compute", {{"op", "ramp"}, {"start", 250}, {"step", 3}}}},
                   {{"shape", {4}}}}));
    Context context;
    axrModelInstance* instance = loadInstance(context, path);
    ASSERT_NE(instance, nullptr) << context.lastError();

    std::vector<uint8_t> input0(10);
    std::iota(input0.begin(), input0.end(), uint8_t{1});
    std::vector<uint8_t> input1 = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5};
    // Outputs start with a marker so that bytes left unwritten show.
    std::vector<std::vector<uint8_t>> outputs = {
        std::vector<uint8_t>(7, 0xee), std::vector<uint8_t>(12, 0xee),
        std::vector<uint8_t>(9, 0xee), std::vector<uint8_t>(3, 0xee),
        std::vector<uint8_t>(5, 0xee), std::vector<uint8_t>(4, 0xee)};
    // Arguments follow the order of the model's inputs. The output vectors are read back after the
    // run, so they must not be resized once their arguments are made.
    axrArgument inputArgs[] = {argumentFor(input0), argumentFor(input1)};
    std::vector<axrArgument> outputArgs;
    for (auto& output : outputs) {
        outputArgs.push_back(argumentFor(output));
    }
    ASSERT_EQ(axr_run_model_instance(instance, inputArgs, 2, outputArgs.data(), outputArgs.size()),
              0)
        << context.lastError();

    // Copying from offset 4 leaves the six bytes 5 to 10 for a seven-byte output; the last byte is
    // filled with 0 and does not keep the marker 0xee.
    EXPECT_EQ(outputs[0], (std::vector<uint8_t>{5, 6, 7, 8, 9, 10, 0}));
    EXPECT_EQ(outputs[1], checksumBytes(simulatorChecksum({input0, input1}), 12));
    // The model lists the inputs as {1, 0}, so input 1 is hashed first; the order of the buffers
    // is part of the result.
    EXPECT_EQ(outputs[2], checksumBytes(simulatorChecksum({input1, input0}), 9));
    // The value is reduced to one byte: -3 becomes 256 - 3 = 253, which is 0xfd.
    EXPECT_EQ(outputs[3], (std::vector<uint8_t>{0xfd, 0xfd, 0xfd}));
    // The ramp wraps at 256: 250, 253, then 256 gives 0, 259 gives 3 and 262 gives 6.
    EXPECT_EQ(outputs[4], (std::vector<uint8_t>{250, 253, 0, 3, 6}));
    // An output without "compute" gets the checksum of both inputs in model order, just as output
    // 1 does with an explicit "checksum" and no "inputs".
    EXPECT_EQ(outputs[5], checksumBytes(simulatorChecksum({input0, input1}), 4));
    EXPECT_EQ(input0[0], 1u) << "inputs are not written";
}

// The reference is a run over 64 zero bytes. Each later run differs from it in a single byte, so
// an input byte that the checksum skipped would give an equal output and name its position.
TEST_F(SimRun, ChecksumChangesWithAnySingleInputByte) {
    const std::string path =
        writeModel(modelText({{{"shape", {1, 4, 4, 4}}}}, {{{"shape", {16}}}}));
    Context context;
    axrModelInstance* instance = loadInstance(context, path);
    ASSERT_NE(instance, nullptr) << context.lastError();
    std::vector<uint8_t> input(64, 0);
    std::vector<uint8_t> reference(16);
    std::vector<uint8_t> output(16);
    axrArgument in = argumentFor(input);
    axrArgument outReference = argumentFor(reference);
    axrArgument out = argumentFor(output);
    ASSERT_EQ(axr_run_model_instance(instance, &in, 1, &outReference, 1), 0);
    for (std::size_t position = 0; position < input.size(); ++position) {
        input[position] = 0x7f;
        ASSERT_EQ(axr_run_model_instance(instance, &in, 1, &out, 1), 0);
        EXPECT_NE(output, reference) << "input byte " << position;
        // Being different is not enough, so the output is also compared with the checksum computed
        // here for the same bytes.
        EXPECT_EQ(output, checksumBytes(simulatorChecksum({input}), 16));
        // Put the zero back, or the next round would differ from the reference in two bytes and
        // could hide a skipped one.
        input[position] = 0;
    }
}

TEST_F(SimRun, SampleClassifierOutputIsTheChecksumOfItsInput) {
    Context context;
    // The macro is a string literal joined to the path at compile time, so this test reads a model
    // from that folder and not from the temporary one.
    axrModelInstance* instance =
        loadInstance(context, AXSIM_MODELS_DIR "/resnet50-sim/model.axsim");
    ASSERT_NE(instance, nullptr) << context.lastError();
    // The size must match the model's input: 224 * 224 * 4 = 200704 bytes.
    std::vector<uint8_t> input(224 * 224 * 4);
    for (std::size_t index = 0; index < input.size(); ++index) {
        // The cast keeps the low byte, giving 3, 10, 17 and so on. As 7 is odd, the pattern passes
        // through all 256 byte values before it repeats.
        input[index] = static_cast<uint8_t>(index * 7 + 3);
    }
    std::vector<uint8_t> output(1024);
    axrArgument in = argumentFor(input);
    axrArgument out = argumentFor(output);
    ASSERT_EQ(axr_run_model_instance(instance, &in, 1, &out, 1), 0) << context.lastError();
    EXPECT_EQ(output, checksumBytes(simulatorChecksum({input}), 1024));
}

// One row describes one bad call. The test starts from a valid call and applies the row's counts,
// null array or `spoil`, so a single thing is wrong each time.
struct ArgumentFault {
    const char* label;
    uint64_t numInputs;
    uint64_t numOutputs;
    bool nullInputArray;
    // A plain function pointer, so the table can use lambdas without captures only. Null leaves
    // both arguments valid, for rows whose fault lies in the counts or the array.
    void (*spoil)(axrArgument& input, axrArgument& output);
    // Without the "axr_run_model_instance: " prefix, which the test adds.
    std::string message;
};

// GoogleTest finds this overload by argument type and prints the label in place of the raw bytes
// of the struct.
void PrintTo(const ArgumentFault& fault, std::ostream* stream) {
    *stream << fault.label;
}

class SimArgumentFaults : public SimRun, public ::testing::WithParamInterface<ArgumentFault> {};

TEST_P(SimArgumentFaults, FailWithStatusTwoAndWriteNothing) {
    const std::string path = writeModel(modelText({{{"shape", {4}}}}, {{{"shape", {4}}}}));
    Context context;
    axrModelInstance* instance = loadInstance(context, path);
    ASSERT_NE(instance, nullptr) << context.lastError();
    // Both buffers have the four bytes the model asks for, so before `spoil` the arguments
    // themselves are valid.
    std::vector<uint8_t> input(4, 1);
    std::vector<uint8_t> output(4, 0xee);
    axrArgument in = argumentFor(input);
    axrArgument out = argumentFor(output);
    const ArgumentFault& fault = GetParam();
    if (fault.spoil != nullptr) {
        fault.spoil(in, out);
    }
    // "TooManyOutputs" passes a count of 2 with a single argument behind `&out`, so the count has
    // to be checked before the array is walked.
    EXPECT_EQ(axr_run_model_instance(instance, fault.nullInputArray ? nullptr : &in,
                                     fault.numInputs, &out, fault.numOutputs),
              AXR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(context.lastError(), "axr_run_model_instance: " + fault.message);
    // The marker must survive in full: arguments are checked before any output byte is written.
    EXPECT_EQ(output, std::vector<uint8_t>(4, 0xee));
}

// Labels become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, SimArgumentFaults,
    ::testing::Values(
        ArgumentFault{"TooFewInputs", 0, 1, false, nullptr, "the model has 1 inputs, 0 given"},
        ArgumentFault{"TooManyOutputs", 1, 2, false, nullptr, "the model has 1 outputs, 2 given"},
        ArgumentFault{"NullArray", 1, 1, true, nullptr, "null argument array"},
        ArgumentFault{"NullData", 1, 1, false,
                      [](axrArgument& in, axrArgument&) { in.data = nullptr; },
                      "input 0: null data address"},
        ArgumentFault{"BufferType", 1, 1, false,
                      [](axrArgument&, axrArgument& out) { out.bufferType = 5; },
                      "output 0: buffer type 5 is not supported (only 0, host memory)"},
        ArgumentFault{"Reserved", 1, 1, false,
                      [](axrArgument& in, axrArgument&) { in.reserved[1] = 1; },
                      "input 0: reserved words must be zero"}),
    [](const auto& testParam) { return std::string(testParam.param.label); });

// Adds three cards, addressed by position: 0 is "healthy", 1 is "flaky" and fails each second run
// with status 40, and 2 is "full" and refuses to load instances.
class SimFaults : public SimRun {
  protected:
    // `configText` is static because it is called before the base class is constructed, when no
    // member may be used yet.
    SimFaults() : SimRun(configText()) {}

    static std::string configText() {
        return json{
            {"device_time_scale", 0},
            {"cards",
             {{{"name", "healthy"}},
              {{"name", "flaky"},
               {"faults", {{"run", {{{"every", 2}, {"status", 40}, {"error", "card fault"}}}}}}},
              {{"name", "full"}, {"faults", {{"load_instance_error", "card has no free core"}}}}}}}
            .dump();
    }

    // Runs `instance` with a one-byte input `first`; returns the status and the output.
    static int32_t runOnce(axrModelInstance* instance, uint8_t first,
                           std::vector<uint8_t>& output) {
        // The buffer is `first` followed by a zero, so the model must have a two-byte input and a
        // two-byte output.
        std::vector<uint8_t> input = {first, 0};
        // The marker is set again for each run; otherwise the result of an earlier run could pass
        // for output of a failed one.
        output.assign(2, 0xee);
        axrArgument in = argumentFor(input);
        axrArgument out = argumentFor(output);
        return axr_run_model_instance(instance, &in, 1, &out, 1);
    }
};

// Three rules are tried in order: first byte 255, each third run, and each fourth run whose first
// byte is also 9. A rule with two conditions needs both.
TEST_F(SimFaults, ModelRulesMatchByRunNumberAndFirstByteInOrder) {
    const std::string path = writeModel(modelText(
        {{{"shape", {2}}}}, {{{"shape", {2}}, {"compute", {{"op", "copy"}}}}},
        {{"faults",
          {{"run",
            {{{"first_byte", 255}, {"status", -7}, {"error", "input rejected"}},
             {{"every", 3}},
             {{"every", 4}, {"first_byte", 9}, {"status", 44}, {"error", "both hold"}}}}}}}));
    Context context;
    axrModelInstance* instance = loadInstance(context, path);
    ASSERT_NE(instance, nullptr) << context.lastError();
    struct Step {
        uint8_t first;
        int32_t status;
        std::string error;  // expected last error after a failing run
    };
    // The steps depend on their order, since the position is the run number. Failed runs count as
    // well: run 2 fails, yet the next one is still run 3. In run 6 the first rule (byte 255) and
    // the second (6 is a multiple of 3) both match, and the status is -7, not 3.
    const Step steps[] = {
        {1, 0, ""},                        // run 1
        {255, -7, "input rejected"},       // run 2
        {1, 3, "simulated device fault"},  // run 3: every 3rd, default status and text
        {1, 0, ""},                        // run 4: every 4th, but the byte is not 9
        {9, 0, ""},                        // run 5
        {255, -7, "input rejected"},       // run 6: the first matching rule wins
        {2, 0, ""},                        // run 7
        {9, 44, "both hold"},              // run 8
    };
    std::vector<uint8_t> output;
    for (std::size_t run = 0; run < std::size(steps); ++run) {
        const Step& step = steps[run];
        EXPECT_EQ(runOnce(instance, step.first, output), step.status) << "run " << run + 1;
        if (step.status == 0) {
            EXPECT_EQ(output, (std::vector<uint8_t>{step.first, 0})) << "run " << run + 1;
        } else {
            // Read before the next run, which may replace the text. After a successful run the
            // text is not checked.
            EXPECT_EQ(context.lastError(), step.error) << "run " << run + 1;
            EXPECT_EQ(output, (std::vector<uint8_t>(2, 0xee))) << "a failed run writes nothing";
        }
    }
}

// With one shared counter the second call here would already be run 2 and fail. With one per
// instance, each of the two instances fails on its own second run.
TEST_F(SimFaults, RunsAreCountedPerInstanceAndCardRulesComeFirst) {
    const std::string path = writeModel(modelText(
        {{{"shape", {2}}}}, {{{"shape", {2}}}},
        {{"faults", {{"run", {{{"every", 2}, {"status", 50}, {"error", "model fault"}}}}}}}));
    Context context;
    axrModelInstance* onHealthy = loadInstance(context, path, 0);
    axrModelInstance* onFlaky = loadInstance(context, path, 1);
    ASSERT_NE(onHealthy, nullptr);
    ASSERT_NE(onFlaky, nullptr);
    std::vector<uint8_t> output;
    EXPECT_EQ(runOnce(onHealthy, 0, output), 0);
    EXPECT_EQ(runOnce(onFlaky, 0, output), 0);
    // Run 2 of this instance matches the card's rule (status 40) and the model's rule (status 50);
    // the card's is applied.
    EXPECT_EQ(runOnce(onFlaky, 0, output), 40);
    EXPECT_EQ(context.lastError(), "card fault");
    // The second run on card 0, although the fourth in total. That card has no rules, so the
    // model's rule decides.
    EXPECT_EQ(runOnce(onHealthy, 0, output), 50);
    EXPECT_EQ(context.lastError(), "model fault");
}

TEST_F(SimFaults, InstanceLoadFaultsOfCardAndModel) {
    const std::string faulty = writeModel(
        modelText({}, {}, {{"faults", {{"load_instance_error", "model does not fit"}}}}));
    // Written under "p/" so that the faulty model stays in place; both files are needed until the
    // end.
    const std::string plain = folder_.write("p/model.axsim", modelText({}, {}));
    Context context;
    EXPECT_EQ(loadInstance(context, faulty, 0), nullptr);
    EXPECT_EQ(context.lastError(), "model does not fit");
    EXPECT_EQ(loadInstance(context, plain, 2), nullptr);
    EXPECT_EQ(context.lastError(), "card has no free core");
    EXPECT_EQ(loadInstance(context, faulty, 2), nullptr);
    EXPECT_EQ(context.lastError(), "card has no free core") << "the card's fault comes first";
    // The same plain model loads on the healthy card, so the failures above come from the fault
    // entries and not from a model without inputs and outputs.
    EXPECT_NE(loadInstance(context, plain, 0), nullptr);
}

TEST_F(SimRun, ConnectAndInstanceLoadCheckWhatTheyAreGiven) {
    const std::string path = writeModel(modelText({}, {}));
    Context context;
    Context other;
    axrDeviceInfo* devices = nullptr;
    axrDeviceInfo* otherDevices = nullptr;
    // This configuration names no cards, and still one device is listed.
    ASSERT_EQ(axr_list_devices(context.get(), &devices), 1u);
    ASSERT_EQ(axr_list_devices(other.get(), &otherDevices), 1u);
    int properties = 0;

    // Arguments for one refused connect call and the full error text it must leave in `context`.
    struct Case {
        axrDeviceInfo* device;
        uint64_t numSubDevices;
        void* properties;
        std::string message;
    };
    const std::string notOurs =
        "axr_device_connect: the device record is not one of this context's devices";
    // The first four rows show that a record is accepted by its exact address among this context's
    // own: another context's record, null, an address 8 bytes into a valid record and the address
    // just past the single record are refused alike. The last two use the valid record, so the
    // other arguments are what fails.
    const Case cases[] = {
        {otherDevices, 1, nullptr, notOurs},
        {nullptr, 1, nullptr, notOurs},
        {reinterpret_cast<axrDeviceInfo*>(reinterpret_cast<char*>(devices) + 8), 1, nullptr,
         notOurs},
        {devices + 1, 1, nullptr, notOurs},
        {devices, 2, nullptr, "axr_device_connect: numSubDevices must be 1, got 2"},
        {devices, 1, &properties,
         "axr_device_connect: properties are not supported and must be null"},
    };
    for (const Case& connectCase : cases) {
        EXPECT_EQ(axr_device_connect(context.get(), connectCase.device, connectCase.numSubDevices,
                                     connectCase.properties),
                  nullptr);
        EXPECT_EQ(context.lastError(), connectCase.message);
    }

    // The same context connects after six refusals, so a failed call leaves it usable.
    axrConnection* connection = axr_device_connect(context.get(), devices, 1, nullptr);
    ASSERT_NE(connection, nullptr);
    axrModel* model = axr_load_model(context.get(), path.c_str());
    // Both contexts load the same file, so ownership is the one difference between the two models.
    axrModel* foreignModel = axr_load_model(other.get(), path.c_str());
    EXPECT_EQ(axr_load_model_instance(connection, foreignModel, nullptr), nullptr);
    EXPECT_EQ(context.lastError(),
              "axr_load_model_instance: the model and the connection belong to different contexts");
    // The null model has no context of its own, so the error is found in that of the connection.
    EXPECT_EQ(axr_load_model_instance(connection, nullptr, nullptr), nullptr);
    EXPECT_EQ(context.lastError(), "axr_load_model_instance: invalid model handle");
    EXPECT_EQ(axr_load_model_instance(connection, model, &properties), nullptr);
    EXPECT_EQ(context.lastError(),
              "axr_load_model_instance: properties are not supported and must be null");
    // The connection and model that took part in the refused calls still work together.
    EXPECT_NE(axr_load_model_instance(connection, model, nullptr), nullptr);
}

TEST_F(SimRun, DestroyingAContextReleasesEverythingMadeUnderIt) {
    const std::string path = writeModel(modelText({{{"shape", {1}}}}, {{{"shape", {1}}}}));
    Context context;
    Context survivor;
    axrModel* model = axr_load_model(context.get(), path.c_str());
    axrDeviceInfo* devices = nullptr;
    axr_list_devices(context.get(), &devices);
    axrConnection* connection = axr_device_connect(context.get(), devices, 1, nullptr);
    axrModelInstance* instance = axr_load_model_instance(connection, model, nullptr);
    axrModelInstance* second = axr_load_model_instance(connection, model, nullptr);
    // Made under the second context, to show at the end that the first one's destruction does not
    // reach it.
    axrModelInstance* elsewhere = loadInstance(survivor, path);
    ASSERT_NE(instance, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(elsewhere, nullptr);
    EXPECT_EQ(axr_get_context(instance), context.get());
    EXPECT_EQ(axr_get_context(elsewhere), survivor.get());

    // An instance first, then its context, as the plug-in does.
    EXPECT_EQ(axr_destroy(second), 0);
    EXPECT_EQ(axr_destroy(second), 1) << "a destroyed handle is unknown";
    // Keeps the handle value so that it can be passed again after the context is gone.
    axrContext* released = context.get();
    EXPECT_EQ(context.destroy(), 0);

    // The argument fits the one-byte model, so the dead instance handle is the one thing wrong
    // with the run below.
    std::vector<uint8_t> buffer(1);
    axrArgument argument = argumentFor(buffer);
    EXPECT_EQ(axr_run_model_instance(instance, &argument, 1, &argument, 1),
              AXR_STATUS_INVALID_HANDLE);
    // Calls that return a count or a pointer have no status to give, so an unknown handle yields 0
    // or null.
    EXPECT_EQ(axr_num_model_inputs(model), 0u);
    EXPECT_EQ(axr_get_context(instance), nullptr);
    // `devices` still holds the address from the first listing, so the null seen next was written
    // by this failing call. A caller is not left with a record of a dead context.
    EXPECT_EQ(axr_list_devices(released, &devices), 0u);
    EXPECT_EQ(devices, nullptr);
    EXPECT_EQ(axr_load_model(released, path.c_str()), nullptr);
    // A destroyed context can hold no text, so a fixed one is returned instead of null.
    EXPECT_STREQ(axr_last_error_string(released), "axr_last_error_string: invalid context handle");
    // Model, connection and instance were released with the context, so destroying them now
    // reports 1, as for `second` above.
    for (void* handle : {static_cast<void*>(instance), static_cast<void*>(model),
                         static_cast<void*>(connection), static_cast<void*>(released)}) {
        EXPECT_EQ(axr_destroy(handle), 1);
    }
    // Null is accepted and gives 0, unlike a handle that is unknown.
    EXPECT_EQ(axr_destroy(nullptr), 0);

    std::vector<uint8_t> output(1);
    axrArgument out = argumentFor(output);
    EXPECT_EQ(axr_run_model_instance(elsewhere, &argument, 1, &out, 1), 0)
        << "other contexts are untouched";
}

// Each cast passes a live handle of the wrong kind, and the result is the same as for a dead one.
// Handles are therefore told apart by kind, not just by being known.
TEST_F(SimRun, HandlesOfOneKindAreRejectedWhereAnotherIsExpected) {
    const std::string path = writeModel(modelText({{{"shape", {1}}}}, {{{"shape", {1}}}}));
    Context context;
    axrModelInstance* instance = loadInstance(context, path);
    ASSERT_NE(instance, nullptr);
    axrModel* model = axr_load_model(context.get(), path.c_str());
    EXPECT_EQ(axr_num_model_inputs(reinterpret_cast<axrModel*>(instance)), 0u);
    EXPECT_EQ(axr_get_context(reinterpret_cast<axrModelInstance*>(model)), nullptr);
    EXPECT_EQ(axr_list_devices(reinterpret_cast<axrContext*>(model), nullptr), 0u);
    // The null arrays and zero counts would also be wrong for this model; the status shows that
    // the handle is checked first.
    EXPECT_EQ(axr_run_model_instance(reinterpret_cast<axrModelInstance*>(context.get()), nullptr, 0,
                                     nullptr, 0),
              AXR_STATUS_INVALID_HANDLE);
    EXPECT_EQ(axr_destroy(model), 0) << "a model can be released on its own";
    EXPECT_EQ(axr_num_model_inputs(model), 0u);
}

}  // namespace
