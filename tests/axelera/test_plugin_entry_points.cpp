// The plug-in's entry points as a host uses them: device types, status, device control, release
// and re-creation, and the names the plug-in file exports.

#include "plugin_host_fixture.h"

#include "elf_dynamic_symbols.h"
#include "nested_json.h"
#include "qv_error_handling.h"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>

namespace axelera_test {
namespace {

using EntryPointsTest = PluginTest;

// Device status text stays the plug-in's property: it is copied first and then handed back through
// freeDeviceStatus, so the returned string no longer depends on the plug-in's buffer. When
// getDeviceStatus throws there is no text to hand back, and the exception passes straight to the
// caller.
std::string statusText(const char* deviceName) {
    const char* text = plugin().getDeviceStatus(deviceName);
    std::string copy = text;
    plugin().freeDeviceStatus(text);
    return copy;
}

TEST_F(EntryPointsTest, OneCardIsOneDeviceTypeWithFourUnitsAndFlagsSeven) {
    ASSERT_EQ(plugin().getNumberOfSupportedDeviceTypes(), 1);
    // Five slots for one expected type, so that a write past the reported count would show up in
    // types[1].
    std::vector<QV::RuntimeDeviceType> types(5);
    // A capacity of zero is a valid request: it returns 0 and must leave the array untouched even
    // though the pointer is good.
    EXPECT_EQ(plugin().getSupportedDeviceTypes(types.data(), 0), 0u);
    EXPECT_TRUE(types[0].deviceName.empty());
    ASSERT_EQ(plugin().getSupportedDeviceTypes(types.data(), types.size()), 1u);
    EXPECT_EQ(types[0].runtimeName, "AXELERA");
    EXPECT_EQ(types[0].deviceName, "METIS");
    EXPECT_EQ(types[0].count, 4);
    EXPECT_EQ(types[0].flags, 7u);
    EXPECT_TRUE(types[1].deviceName.empty());
}

TEST_F(EntryPointsTest, StatusDocumentForOneAndTwoCards) {
    // The version appears in the first entry alone, and a card's name only on the first of its
    // four units. Indexes run on across cards, so with two cards the second name stands at index
    // 4.
    EXPECT_EQ(statusText("METIS"),
              R"([{"@Index":0,"DeviceName":"metis-0:1:0","SDKVersion":"1.3.1-test.0"},)"
              R"({"@Index":1},{"@Index":2},{"@Index":3}])");
    // The fixture swaps the set of cards here. The expected version text changes with it, so the
    // two documents cannot share a literal.
    useCards({"card-A", "card-B"});
    std::vector<QV::RuntimeDeviceType> types(1);
    ASSERT_EQ(plugin().getSupportedDeviceTypes(types.data(), 1), 1u);
    EXPECT_EQ(types[0].count, 8);
    const std::string expected =
        R"([{"@Index":0,"DeviceName":"card-A","SDKVersion":"1.3.1-test.1"},)"
        R"({"@Index":1},{"@Index":2},{"@Index":3},{"@Index":4,"DeviceName":"card-B"},)"
        R"({"@Index":5},{"@Index":6},{"@Index":7}])";
    EXPECT_EQ(statusText("METIS"), expected);
    // Asking a second time must give the same document, so building it may not use up or alter
    // what it reads.
    EXPECT_EQ(statusText("METIS"), expected);
}

TEST_F(EntryPointsTest, StatusOfAnUnknownDeviceTypeIsReported) {
    // Neither name is the device type: the first is the runtime's name, the second differs from
    // "METIS" in case alone.
    for (const char* name : {"AXELERA", "metis"}) {
        try {
            plugin().getDeviceStatus(name);
            FAIL() << "no exception for " << name;
        } catch (const QV::QVException& error) {
            EXPECT_EQ(error.id, QV::QVErrorID::ErrBadParameter);
            // The newlines on both sides make the text match as a whole line of the report, not as
            // a part of a longer one.
            EXPECT_NE(std::string(error.what())
                          .find("\nUnrecognized device type " + std::string(name) + "\n"),
                      std::string::npos)
                << error.what();
        }
    }
}

TEST_F(EntryPointsTest, NoCardMeansNoDeviceType) {
    useCards({});
    EXPECT_EQ(plugin().getNumberOfSupportedDeviceTypes(), 0);
    // With no card "METIS" itself is unknown, so the status call throws instead of returning an
    // empty list.
    EXPECT_THROW(plugin().getDeviceStatus("METIS"), QV::QVException);
}

TEST_F(EntryPointsTest, DeviceControlAnswersNullAndRejectsMalformedText) {
    const char* answer = plugin().deviceCtrl("{}");
    // The answer is the four-letter JSON text, not a null pointer, and is released like a status
    // text.
    EXPECT_STREQ(answer, "null");
    plugin().freeDeviceStatus(answer);
    // The JSON library's own exception type has to reach the host. The three inputs are a
    // truncated object, a second document after the first, and a comment, which strict JSON does
    // not allow.
    EXPECT_THROW(plugin().deviceCtrl("{"), nlohmann::json::parse_error);
    EXPECT_THROW(plugin().deviceCtrl("{} {}"), nlohmann::json::parse_error);
    EXPECT_THROW(plugin().deviceCtrl("/* c */ {}"), nlohmann::json::parse_error);
}

TEST_F(EntryPointsTest, DeviceControlRefusesRequestsNestedBeyondTheLimit) {
    // 256 levels are accepted, the request's own array or object counting as one.
    for (const std::string& request :
         {QVTest::nestedArrays(256), QVTest::nestedObjects(255, "[]")}) {
        const char* answer = plugin().deviceCtrl(request.c_str());
        EXPECT_STREQ(answer, "null");
        plugin().freeDeviceStatus(answer);
    }
    // One level too many in both forms: 257 arrays, or 256 objects around an innermost object,
    // which makes 257 as well.
    for (const std::string& request : {QVTest::nestedArrays(257), QVTest::nestedObjects(256, "{}"),
                                       QVTest::nestedArrays(QVTest::kStackBreakingNesting)}) {
        try {
            const char* answer = plugin().deviceCtrl(request.c_str());
            plugin().freeDeviceStatus(answer);
            // ADD_FAILURE does not leave the test, so the remaining requests are still tried after
            // one was wrongly answered.
            ADD_FAILURE() << "a request nested beyond the limit was answered";
        } catch (const QV::QVException& error) {
            EXPECT_EQ(error.id, QV::QVErrorID::ErrBadParameter);
            // The limit is spelled out in this text, so a new limit means changing it together
            // with the depths used above.
            EXPECT_NE(error.message.find("\nJSON document too deeply nested: arrays and objects "
                                         "in the device-control request go more than 256 levels "
                                         "deep; at most 256 are accepted\n"),
                      std::string::npos)
                << error.message;
        }
    }
}

TEST_F(EntryPointsTest, NullArgumentsAreHandled) {
    // Freeing null must do nothing; the test passes here simply by going on. The calls that need a
    // text refuse null with an exception instead.
    plugin().freeRuntimeAgent(nullptr);
    plugin().freeDeviceStatus(nullptr);
    EXPECT_THROW(plugin().createRuntimeAgent(nullptr), std::logic_error);
    EXPECT_THROW(plugin().getDeviceStatus(nullptr), std::logic_error);
    EXPECT_THROW(plugin().deviceCtrl(nullptr), std::logic_error);
}

// What a callback does with the plug-in's entry points, on the plug-in thread that delivers it.
struct CallbackCall {
    const char* name;
    std::function<void(QV::RuntimeAgentIf* agent)> call;
    // True when the call itself releases the agent; fromCallback then leaves the agent alone, as a
    // second release would hit freed memory.
    bool freesAgent;
};

class CallbackCallTest : public PluginTest {
  protected:
    // Runs one frame of `modelPath` whose callback makes `call`; returns what the call did:
    // "returned" or the text of the std::logic_error it raised.
    std::string fromCallback(const std::string& modelPath, const CallbackCall& call) {
        QV::RuntimeAgentIf* agent = plugin().createRuntimeAgent(modelPath.c_str());
        // A null JSON value stands for a configuration without parameters.
        const nlohmann::json none;
        agent->Configure(QV::ModelParamsReadAccess(&none));
        // 48 bytes fill the shape 1x4x4x3. The tensor refers to this buffer, so it has to live
        // until the callback has come.
        std::vector<uint8_t> bytes(48, 7);
        QV::BasicTensorVector inputs;
        inputs.push_back(externalTensor(bytes, {1, 4, 4, 3}));
        // The callback reaches this promise by reference, so the function must not return before
        // the callback has set it. That holds for the timeout branch below too, which ends the
        // process rather than returning.
        std::promise<std::string> outcome;
        const nlohmann::json params = metisParams();
        agent->forwardAsync(
            std::move(inputs), QV::RuntimeAgentIf::TaskInfo{}, QV::ModelParamsReadAccess(&params),
            [&](QV::RuntimeAgentIf::TensorContainer&&, QV::RuntimeAgentIf::TaskInfo&&) {
                try {
                    call.call(agent);
                    // Set after the call has come back. The promise lives on the test's stack, so
                    // it can be used even when the call has just released the agent.
                    outcome.set_value("returned");
                } catch (const std::logic_error& error) {
                    outcome.set_value(error.what());
                }
            });
        // The callback may already have run by now; the promise's shared state keeps the value
        // until it is fetched.
        std::future<std::string> result = outcome.get_future();
        if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            // The plug-in thread is stuck inside the call; releasing the plug-in would wait for
            // it for ever, so the process ends here.
            ADD_FAILURE() << call.name << " from a callback did not return";
            // _Exit skips static destructors and exit handlers, which could otherwise wait for the
            // stuck thread.
            std::_Exit(1);
        }
        if (!call.freesAgent) {
            plugin().freeRuntimeAgent(agent);
        }
        return result.get();
    }
};

TEST_F(CallbackCallTest, CleanupFromACallbackIsRefusedAndFreeingTheAgentThereWorks) {
    const std::string good = writeModel(
        "good", {{{1, 4, 4, 3}}}, {{{1, 4, 4, 3}, {{"op", "copy"}}}}, nlohmann::json::object());
    // Without a manifest the frame fails while its model loads, on the scheduling thread; a
    // frame that runs is delivered from the pipeline thread or the scheduling thread.
    const std::string failing =
        writeModel("failing", {{{1, 4, 4, 3}}}, {{{1, 4, 4, 3}, {{"op", "copy"}}}}, nullptr);
    // The refused call leaves the agent alive, so fromCallback still has to free it.
    const CallbackCall cleanup{"cleanupPlugin",
                               [](QV::RuntimeAgentIf*) { plugin().cleanupPlugin(); }, false};
    const CallbackCall release{"freeRuntimeAgent",
                               [](QV::RuntimeAgentIf* agent) { plugin().freeRuntimeAgent(agent); },
                               true};
    const std::string refusal =
        "cleanupPlugin called on a plug-in thread (from a completion callback): releasing the "
        "plug-in waits for that thread to end and would never return; call it from a host thread "
        "after the last callback";
    // Each model first gets the refused cleanup and then the release. The second frame therefore
    // also shows that the runtime still delivers callbacks after a refusal.
    for (const std::string& model : {good, failing}) {
        EXPECT_EQ(fromCallback(model, cleanup), refusal) << model;
        EXPECT_EQ(fromCallback(model, release), "returned") << model;
    }
    // The refused release left the runtime serving.
    EXPECT_EQ(plugin().getNumberOfSupportedDeviceTypes(), 1);
}

// The names of the plug-in file's dynamic symbol table, demangled.
std::set<std::string> exportedNames(const char* path) {
    std::set<std::string> names;
    for (const std::string& raw : QVTest::definedDynamicSymbols(path)) {
        int status = 0;
        // The demangler returns a buffer from malloc, or null on failure, hence a unique_ptr that
        // releases with std::free.
        std::unique_ptr<char, decltype(&std::free)> demangled(
            abi::__cxa_demangle(raw.c_str(), nullptr, nullptr, &status), &std::free);
        // C names such as createRuntimeAgent are not mangled, so demangling them fails and the raw
        // name is kept. The buffer is read only on status 0, because it is null otherwise.
        names.insert(status == 0 ? std::string(demangled.get()) : raw);
    }
    return names;
}

TEST(PluginFile, ExportsEveryHostFacingName) {
    // Both builds are read as files on disk, so a missing name is reported per path.
    for (const char* path : {AXELERA_PLUGIN_PATH, AXELERA_SIM_PLUGIN_PATH}) {
        const std::set<std::string> names = exportedNames(path);
        // These are complete names and must match exactly, including the [abi:cxx11] tag that
        // libstdc++ puts on names involving its newer std::string.
        const std::vector<std::string> expected = {
            "createRuntimeAgent",
            "freeRuntimeAgent",
            "getNumberOfSupportedDeviceTypes",
            "getSupportedDeviceTypes",
            "getDeviceStatus",
            "freeDeviceStatus",
            "deviceCtrl",
            "cleanupPlugin",
            "manageTracingFacility",
            "AX_lib",
            "__qv_trace_Axelera_Runtime",
            "QV::asyncRuntimeInstance(bool)",
            "QV::RuntimeAgentIf::TAG_INFERENCE_DURATION[abi:cxx11]",
            "QV::FileLogger::get_FileLogger()",
            "QV::ErrorHandling::get_error_collection()",
            "QV::ModelParamsReadAccess::None_exist(unsigned long) const",
        };
        for (const std::string& name : expected) {
            EXPECT_EQ(names.count(name), 1u) << path << " lacks " << name;
        }
        // Demangled template functions start with their return type and spell out all template
        // arguments, so these fragments are searched for anywhere inside a name.
        const std::vector<std::string> templates = {
            "QV::ModelParamsReadAccess::None_get<std::__cxx11::basic_string<",
            "QV::ModelParamsReadAccess::None_get<unsigned long>(unsigned long) const",
            "QV::jsonGetMandatoryValue<std::__cxx11::basic_string<",
            "QV::jsonGetMandatoryValue<unsigned long>(",
        };
        for (const std::string& prefix : templates) {
            const bool found = std::any_of(
                names.begin(), names.end(),
                [&](const std::string& name) { return name.find(prefix) != std::string::npos; });
            EXPECT_TRUE(found) << path << " lacks " << prefix;
        }
    }
}

}  // namespace
}  // namespace axelera_test
