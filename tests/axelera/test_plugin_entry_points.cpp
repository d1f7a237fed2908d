// The plug-in's entry points as a host uses them: device types, status, device control, release
// and re-creation, and the names the plug-in file exports.

#include "plugin_host_fixture.h"

#include "elf_dynamic_symbols.h"
#include "qv_error_handling.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>

namespace axelera_test {
namespace {

using EntryPointsTest = PluginTest;

std::string statusText(const char* deviceName) {
    const char* text = plugin().getDeviceStatus(deviceName);
    std::string copy = text;
    plugin().freeDeviceStatus(text);
    return copy;
}

TEST_F(EntryPointsTest, OneCardIsOneDeviceTypeWithFourUnitsAndFlagsSeven) {
    ASSERT_EQ(plugin().getNumberOfSupportedDeviceTypes(), 1);
    std::vector<QV::RuntimeDeviceType> types(5);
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
    EXPECT_EQ(statusText("METIS"),
              R"([{"@Index":0,"DeviceName":"metis-0:1:0","SDKVersion":"1.3.1-test.0"},)"
              R"({"@Index":1},{"@Index":2},{"@Index":3}])");
    useCards({"card-A", "card-B"});
    std::vector<QV::RuntimeDeviceType> types(1);
    ASSERT_EQ(plugin().getSupportedDeviceTypes(types.data(), 1), 1u);
    EXPECT_EQ(types[0].count, 8);
    const std::string expected =
        R"([{"@Index":0,"DeviceName":"card-A","SDKVersion":"1.3.1-test.1"},)"
        R"({"@Index":1},{"@Index":2},{"@Index":3},{"@Index":4,"DeviceName":"card-B"},)"
        R"({"@Index":5},{"@Index":6},{"@Index":7}])";
    EXPECT_EQ(statusText("METIS"), expected);
    EXPECT_EQ(statusText("METIS"), expected);
}

TEST_F(EntryPointsTest, StatusOfAnUnknownDeviceTypeIsReported) {
    for (const char* name : {"AXELERA", "metis"}) {
        try {
            plugin().getDeviceStatus(name);
            FAIL() << "no exception for " << name;
        } catch (const QV::QVException& error) {
            EXPECT_EQ(error.id, QV::QVErrorID::ErrBadParameter);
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
    EXPECT_THROW(plugin().getDeviceStatus("METIS"), QV::QVException);
}

TEST_F(EntryPointsTest, DeviceControlAnswersNullAndRejectsMalformedText) {
    const char* answer = plugin().deviceCtrl("{}");
    EXPECT_STREQ(answer, "null");
    plugin().freeDeviceStatus(answer);
    EXPECT_THROW(plugin().deviceCtrl("{"), nlohmann::json::parse_error);
    EXPECT_THROW(plugin().deviceCtrl("{} {}"), nlohmann::json::parse_error);
    EXPECT_THROW(plugin().deviceCtrl("/* c */ {}"), nlohmann::json::parse_error);
}

TEST_F(EntryPointsTest, NullArgumentsAreHandled) {
    plugin().freeRuntimeAgent(nullptr);
    plugin().freeDeviceStatus(nullptr);
    EXPECT_THROW(plugin().createRuntimeAgent(nullptr), std::logic_error);
    EXPECT_THROW(plugin().getDeviceStatus(nullptr), std::logic_error);
}

TEST_F(EntryPointsTest, CleanupTwiceThenANewRuntimeDiscoversAfresh) {
    ASSERT_EQ(plugin().getNumberOfSupportedDeviceTypes(), 1);
    plugin().cleanupPlugin();
    plugin().cleanupPlugin();
    useCards({"a", "b", "c"});
    std::vector<QV::RuntimeDeviceType> types(1);
    ASSERT_EQ(plugin().getSupportedDeviceTypes(types.data(), 1), 1u);
    EXPECT_EQ(types[0].count, 12);
    EXPECT_NE(statusText("METIS").find(R"({"@Index":8,"DeviceName":"c"})"), std::string::npos);
}

// The names of the plug-in file's dynamic symbol table, demangled.
std::set<std::string> exportedNames(const char* path) {
    std::set<std::string> names;
    for (const std::string& raw : QVTest::definedDynamicSymbols(path)) {
        int status = 0;
        std::unique_ptr<char, decltype(&std::free)> demangled(
            abi::__cxa_demangle(raw.c_str(), nullptr, nullptr, &status), &std::free);
        names.insert(status == 0 ? std::string(demangled.get()) : raw);
    }
    return names;
}

TEST(PluginFile, ExportsEveryHostFacingName) {
    for (const char* path : {AXELERA_PLUGIN_PATH, AXELERA_SIM_PLUGIN_PATH}) {
        const std::set<std::string> names = exportedNames(path);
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
