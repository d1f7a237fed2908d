// Small faults a host runs into, each seen as the host sees it (a frame's error text, an entry
// point's exception, the error collection, the log file): a reused `TaskInfo`, a null device-type
// array, a NUL byte inside "DeviceType", a manifest value of the wrong type, and a device run
// that does not return.

#include "plugin_host_fixture.h"

#include "qv_error_handling.h"
#include "test_files.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace axelera_test {
namespace {

using json = nlohmann::json;
using QV::RuntimeAgentIf;
namespace fs = std::filesystem;

// What a case leaves for the host to see.
struct Seen {
    /// The frame's error text, or the entry point's exception text.
    std::string text;
    /// The plug-in's log file afterwards.
    std::string log;
};

class SmallFaults;

struct SmallFaultCase {
    const char* name;
    std::function<Seen(SmallFaults&)> run;
    /// A regular expression `Seen::text` must match as a whole.
    std::string textPattern;
    /// Further checks, for the cases whose fault also shows elsewhere.
    std::function<void(SmallFaults&, const Seen&)> alsoCheck;
};

void PrintTo(const SmallFaultCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

// The plug-in's own error collection, reached as a host reaches it.
QV::ErrorHandling::ErrorCollection* pluginErrors() {
    using Accessor = QV::ErrorHandling::ErrorCollection* (*)();
    const auto accessor = reinterpret_cast<Accessor>(
        ::dlsym(plugin().handle, "_ZN2QV13ErrorHandling20get_error_collectionEv"));
    return accessor != nullptr ? accessor() : nullptr;
}

size_t reportsContaining(const std::string& text) {
    QV::ErrorHandling::ErrorCollection* errors = pluginErrors();
    std::lock_guard<std::mutex> guard(errors->mutex);
    size_t found = 0;
    for (const QV::ErrorHandling::ErrorRecord& record : errors->records) {
        found += record.message.find(text) != std::string::npos ? 1u : 0u;
    }
    return found;
}

class SmallFaults : public PluginTest, public ::testing::WithParamInterface<SmallFaultCase> {
  public:
    // For the cases, which are functions of their own.
    using PluginTest::folder;
    using PluginTest::metisParams;
    using PluginTest::useCards;

    std::string copyModel(const std::string& name, const json& manifest) {
        return writeModel(name, {{{1, 4, 4, 4}}}, {{{1, 4, 4, 4}, {{"op", "copy"}}}}, manifest);
    }
    static json plainManifest() {
        return {{"n_padded_ch_inputs", {{0, 0, 0, 0, 0, 0, 0, 1}}},
                {"n_padded_ch_outputs", {{0, 0, 0, 0, 0, 0, 0, 1}}}};
    }

    // Submits one frame of 48 bytes beginning with `firstByte`, in `info`, and waits for it; the
    // callback's `TaskInfo` comes back in `info`.
    std::string runFrame(RuntimeAgentIf* agent, const json& params, uint8_t firstByte,
                         RuntimeAgentIf::TaskInfo& info, std::vector<size_t> shape = {1, 4, 4, 3}) {
        std::vector<uint8_t> bytes(48, 1);
        bytes[0] = firstByte;
        QV::BasicTensorVector inputs;
        inputs.push_back(externalTensor(bytes, std::move(shape)));
        CompletionCollector collector;
        info.opaque = 1;
        agent->forwardAsync(std::move(inputs), std::move(info), QV::ModelParamsReadAccess(&params),
                            collector.callback());
        EXPECT_TRUE(collector.waitFor(1));
        info = std::move(collector.byOpaque()[1].front().info);
        return info.errorMessage;
    }

    RuntimeAgentIf* agentFor(const std::string& modelPath) {
        RuntimeAgentIf* agent = plugin().createRuntimeAgent(modelPath.c_str());
        const json none;
        agent->Configure(QV::ModelParamsReadAccess(&none));
        return agent;
    }

    std::string logText() const {
        return QVTest::fileText(fs::path(std::getenv("HOME")) /
                                ".local/share/Quorvex/traces/qv_log.libqv_axelera_sim.txt");
    }
};

// A frame that failed hands its `TaskInfo` back with the failure; the host sends the next frame
// in that same record.
Seen reusedTaskInfo(SmallFaults& test) {
    RuntimeAgentIf* agent = test.agentFor(test.copyModel("reused", SmallFaults::plainManifest()));
    RuntimeAgentIf::TaskInfo info;
    const std::string failure =
        test.runFrame(agent, SmallFaults::metisParams(), 1, info, {1, 3, 4, 4});
    EXPECT_NE(failure, "");
    const std::string second = test.runFrame(agent, SmallFaults::metisParams(), 1, info);
    plugin().freeRuntimeAgent(agent);
    return {second, test.logText()};
}

Seen nullDeviceTypeArray(SmallFaults& test) {
    // Capacity 0 touches nothing, so a null array is fine there.
    EXPECT_EQ(plugin().getSupportedDeviceTypes(nullptr, 0), 0u);
    try {
        plugin().getSupportedDeviceTypes(nullptr, 1);
    } catch (const std::logic_error& error) {
        return {error.what(), test.logText()};
    }
    return {"no exception", test.logText()};
}

Seen nulInDeviceType(SmallFaults& test) {
    RuntimeAgentIf* agent = test.agentFor(test.copyModel("nul", SmallFaults::plainManifest()));
    const json params = {{"DEVICE", {{{"DeviceType", std::string("MET\0IS", 6)}}}}};
    RuntimeAgentIf::TaskInfo info;
    const std::string error = test.runFrame(agent, params, 1, info);
    // A report after it, to show where the next record of the log begins.
    RuntimeAgentIf::TaskInfo other;
    test.runFrame(agent, SmallFaults::metisParams(), 1, other, {1, 3, 4, 4});
    plugin().freeRuntimeAgent(agent);
    return {error, test.logText()};
}

Seen manifestOfTheWrongType(SmallFaults& test) {
    RuntimeAgentIf* agent =
        test.agentFor(test.copyModel("wrong-type", {{"n_padded_ch_inputs", "0,0,0,0,0,0,0,1"}}));
    RuntimeAgentIf::TaskInfo info;
    const std::string error = test.runFrame(agent, SmallFaults::metisParams(), 1, info);
    plugin().freeRuntimeAgent(agent);
    return {error, test.logText()};
}

// Frames whose first host byte is 200 stall on card 0 until the release file exists.
Seen runThatDoesNotReturn(SmallFaults& test) {
    const fs::path release = test.folder / "release";
    const json stall = {{"first_byte", 200 ^ 0x80}, {"until_file", release.string()}};
    test.useCards({"metis-0:1:0"}, {json{{"stall", json::array({stall})}}});
    RuntimeAgentIf* agent = test.agentFor(test.copyModel("stalls", SmallFaults::plainManifest()));
    std::vector<uint8_t> bytes(48, 1);
    bytes[0] = 200;
    QV::BasicTensorVector inputs;
    inputs.push_back(externalTensor(bytes, {1, 4, 4, 3}));
    CompletionCollector collector;
    const json params = SmallFaults::metisParams(1);
    agent->forwardAsync(std::move(inputs), RuntimeAgentIf::TaskInfo{},
                        QV::ModelParamsReadAccess(&params), collector.callback());
    const std::string overdue = "The device run on unit 0 (card 0 \"metis-0:1:0\", core 0)";
    // The report comes while the run still hangs; the time-out only bounds a watch that never
    // reports.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (reportsContaining(overdue) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const size_t callbacksBeforeRelease = collector.count();
    QVTest::writeFile(release, "");
    EXPECT_TRUE(collector.waitFor(1));
    EXPECT_EQ(callbacksBeforeRelease, 0u) << "the frame came back before its run was released";
    EXPECT_EQ(collector.byOpaque()[0].front().info.errorMessage, "");
    plugin().freeRuntimeAgent(agent);
    QV::ErrorHandling::ErrorCollection* errors = pluginErrors();
    std::lock_guard<std::mutex> guard(errors->mutex);
    for (const QV::ErrorHandling::ErrorRecord& record : errors->records) {
        if (record.message.find(overdue) != std::string::npos) {
            return {record.message, test.logText()};
        }
    }
    return {"no report", test.logText()};
}

TEST_P(SmallFaults, AreSeenAsTheHostShouldSeeThem) {
    const SmallFaultCase& testCase = GetParam();
    const Seen seen = testCase.run(*this);
    EXPECT_TRUE(std::regex_match(seen.text, std::regex(testCase.textPattern))) << seen.text;
    if (testCase.alsoCheck) {
        testCase.alsoCheck(*this, seen);
    }
}

const std::string kLocation = "[a-z_]+\\.cpp: [0-9]+ \\[[^\\]\\n]+\\]\\n";

INSTANTIATE_TEST_SUITE_P(
    Faults, SmallFaults,
    ::testing::Values(
        SmallFaultCase{"ReusedTaskInfo", reusedTaskInfo, "", {}},
        SmallFaultCase{"NullDeviceTypeArray",
                       nullDeviceTypeArray,
                       "getSupportedDeviceTypes: the array for 1 record\\(s\\) is a null pointer",
                       {}},
        SmallFaultCase{
            "NulInDeviceType", nulInDeviceType,
            "\\[ERROR\\]Device not found\\nAxelera runtime error: No device unit can take this "
            "frame: it asks for device type \"MET\\\\x00IS\" with device mask "
            "0xffffffffffffffff, [^\\n]*\\n" +
                kLocation,
            [](SmallFaults&, const Seen& seen) {
                // The log holds the whole record, and the next one begins on a line of its own.
                EXPECT_TRUE(std::regex_search(
                    seen.log, std::regex("device type \"MET\\\\x00IS\"[^\\n]*\\n" + kLocation +
                                         "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} "
                                         "[0-9]{4}\\n\\[ERROR\\]")))
                    << seen.log;
            }},
        SmallFaultCase{"ManifestOfTheWrongType",
                       manifestOfTheWrongType,
                       "\\[ERROR\\]Incorrect value of parameter\\nAxelera runtime error: Manifest "
                       "key \"n_padded_ch_inputs\" in [^ ]*/wrong-type/manifest\\.json cannot be "
                       "read: \\[json\\.exception\\.type_error\\.302\\] type must be array, but "
                       "is string\\n" +
                           kLocation,
                       {}},
        SmallFaultCase{"RunThatDoesNotReturn", runThatDoesNotReturn,
                       "\\[ERROR\\]Timeout detected\\nAxelera runtime error: The device run on "
                       "unit 0 \\(card 0 \"metis-0:1:0\", core 0\\) has not returned after "
                       "[0-9]+\\.[0-9] s, longer than its bound of 4\\.0 s \\(10 times the "
                       "longest run seen, at least 4\\.0 s\\): the card may hang\\. Its frame "
                       "is still waited for\\.\\n" +
                           kLocation,
                       [](SmallFaults&, const Seen&) {
                           // Once, although the run hung for several looks of the watch.
                           EXPECT_EQ(reportsContaining("The device run on unit 0 "), 1u);
                       }}),
    [](const ::testing::TestParamInfo<SmallFaultCase>& param) {
        return std::string(param.param.name);
    });

}  // namespace
}  // namespace axelera_test
