// Cards of the simulated runtime: the default card, configured cards, and configuration faults.
#include "axruntime.h"
#include "sim_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace axsim_test;

// Checks which cards the simulated runtime lists, and which error text it leaves, for a given
// configuration. Where a test needs a file, it writes one into a TempFolder, points a
// ConfigVariable at it and only then creates the Context, since a context keeps the cards that the
// file named when the context was created. listCards turns the library's records into Card values
// that can be compared. The fault table expects a bad configuration to still give a context, one
// that lists no cards and holds the reason as its last error.
struct Card {
    std::string name;
    std::string sdkVersion;
};

// Reads the records by byte offset, as a caller with its own declaration of them would.
std::vector<Card> listCards(const Context& context) {
    axrDeviceInfo* devices = nullptr;
    // With no cards the count is 0 and the array is null, so the loop below never touches the
    // pointer.
    const uint64_t count = axr_list_devices(context.get(), &devices);
    std::vector<Card> cards;
    const auto* bytes = reinterpret_cast<const char*>(devices);
    for (uint64_t index = 0; index < count; ++index) {
        // Records lie 1568 bytes apart, with the name at offset 0 and the version text at 536.
        // Record 2 therefore starts at byte 3136 and its version at 3672. A change to the record
        // layout has to be repeated here by hand.
        const char* record = bytes + index * 1568;
        // Each text is copied up to its NUL, so the library must terminate both fields.
        cards.push_back({std::string(record), std::string(record + 536)});
    }
    return cards;
}

TEST(SimCards, WithoutConfigurationOneDefaultCard) {
    // Both settings must lead to the same single default card, without an error.
    for (const std::optional<std::string>& setting :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        ConfigVariable config(setting);
        Context context;
        const std::vector<Card> cards = listCards(context);
        // Stops the test on a wrong count, because cards[0] would otherwise read past the end of
        // the vector.
        ASSERT_EQ(cards.size(), 1u);
        EXPECT_EQ(cards[0].name, "metis-0:1:0");
        EXPECT_EQ(cards[0].sdkVersion, "1.3.1-axsim");
        EXPECT_EQ(context.lastError(), "");
    }
}

TEST(SimCards, ConfiguredCardsInOrderWithDefaultsForMissingTexts) {
    TempFolder folder;
    // The longest name that fits: 535 bytes and a NUL fill the 536 bytes before the version text.
    // Without the NUL, the name read back would run on into the version.
    const std::string longName(535, 'n');
    ConfigVariable config(folder.write(
        "axsim.json", nlohmann::json{{"cards",
                                      {{{"name", "card-A"}, {"sdk_version", "sdk 9.9"}},
                                       {{"name", longName}},
                                       nlohmann::json::object()}}}
                          .dump()));
    Context context;
    const std::vector<Card> cards = listCards(context);
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(cards[0].name, "card-A");
    EXPECT_EQ(cards[0].sdkVersion, "sdk 9.9");
    EXPECT_EQ(cards[1].name, longName);
    EXPECT_EQ(cards[1].sdkVersion, "1.3.1-axsim");
    // The default name carries the card's position in the list: the third card has index 2,
    // although it is the first one without a name.
    EXPECT_EQ(cards[2].name, "metis-2:1:0");
}

TEST(SimCards, EmptyCardListGivesNoArray) {
    TempFolder folder;
    ConfigVariable config(folder.write("axsim.json", R"({"cards": []})"));
    Context context;
    // Starts as a non-null pointer so that the check for null below proves that the call wrote to
    // it. It is never dereferenced.
    axrDeviceInfo* devices = reinterpret_cast<axrDeviceInfo*>(&folder);
    EXPECT_EQ(axr_list_devices(context.get(), &devices), 0u);
    EXPECT_EQ(devices, nullptr);
    EXPECT_EQ(context.lastError(), "");
}

TEST(SimCards, ListingTwiceGivesTheSameArrayAndConfigurationIsReadPerContext) {
    TempFolder folder;
    const std::string path = folder.write("axsim.json", R"({"cards": [{"name": "first"}]})");
    ConfigVariable config(path);
    Context before;
    // Replaces the file while the first context is alive. That context must go on listing "first",
    // and only the one created next sees the new cards.
    folder.write("axsim.json", R"({"cards": [{"name": "second"}, {"name": "third"}]})");
    Context after;

    axrDeviceInfo* firstListing = nullptr;
    axrDeviceInfo* secondListing = nullptr;
    EXPECT_EQ(axr_list_devices(before.get(), &firstListing), 1u);
    EXPECT_EQ(axr_list_devices(before.get(), &secondListing), 1u);
    // Compares addresses, not contents: the second call must hand out the array of the first, so a
    // pointer from an earlier listing stays valid.
    EXPECT_EQ(firstListing, secondListing);
    EXPECT_EQ(listCards(before)[0].name, "first");
    ASSERT_EQ(listCards(after).size(), 2u);
    EXPECT_EQ(listCards(after)[1].name, "third");
}

struct ConfigFault {
    const char* label;
    const char* text;     // file content; null: no file at all
    const char* message;  // after "simulator configuration '<path>'"
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ConfigFault. Without it, a failing case would be printed as raw bytes.
void PrintTo(const ConfigFault& fault, std::ostream* stream) {
    *stream << fault.label;
}

class SimConfigFaults : public ::testing::TestWithParam<ConfigFault> {};

TEST_P(SimConfigFaults, GiveAContextWithoutCardsAndTheTextAsLastError) {
    TempFolder folder;
    const ConfigFault& fault = GetParam();
    // missing.json is never created, which makes opening it fail with the system's "No such file"
    // text.
    const std::string path = fault.text == nullptr ? folder.path() + "/missing.json"
                                                   : folder.write("axsim.json", fault.text);
    ConfigVariable config(path);
    // The capture has to start before the context is created, because the message is printed
    // during its construction.
    testing::internal::CaptureStderr();
    Context context;
    const std::string printed = testing::internal::GetCapturedStderr();

    const std::string expected = "simulator configuration '" + path + "'" + fault.message;
    EXPECT_EQ(context.lastError(), expected);
    // An exact comparison: the message appears once, with its prefix and newline, and nothing else
    // reaches stderr.
    EXPECT_EQ(printed, "axsim: " + expected + "\n");
    axrDeviceInfo* devices = nullptr;
    EXPECT_EQ(axr_list_devices(context.get(), &devices), 0u);
    EXPECT_EQ(devices, nullptr);
}

// Each message names the path to the offending member, counting array elements from 0. The time
// limit of 3600000000 microseconds is 3600 seconds, so 3600000001 is the first value refused.
// Labels become part of the test names and must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, SimConfigFaults,
    ::testing::Values(
        ConfigFault{"Missing", nullptr, " cannot be read: No such file or directory"},
        ConfigFault{"NotAnObject", "[]", ": expected an object"},
        ConfigFault{"UnknownKey", R"({"cards": [{"nmae": "x"}]})",
                    ": cards[0]: unknown member \"nmae\""},
        ConfigFault{"CardsNotArray", R"({"cards": {}})", ": cards: expected an array"},
        ConfigFault{"NameNotString", R"({"cards": [{"name": 5}]})",
                    ": cards[0].name: expected a string"},
        ConfigFault{"NameWithNul", R"({"cards": [{"name": "a\u0000b"}]})",
                    ": cards[0].name: expected a string of at most 535 bytes without NUL "
                    "characters"},
        ConfigFault{"NegativeScale", R"({"device_time_scale": -1})",
                    ": device_time_scale: expected a non-negative number"},
        ConfigFault{"HugeScale", R"({"device_time_scale": 5000})",
                    ": device_time_scale: expected a number of at most 1000"},
        ConfigFault{"NegativeLoadScale", R"({"load_time_scale": -0.5})",
                    ": load_time_scale: expected a non-negative number"},
        ConfigFault{"HugeLoadScale", R"({"load_time_scale": 1001})",
                    ": load_time_scale: expected a number of at most 1000"},
        ConfigFault{"ConnectTimeBeyondAnHour", R"({"cards": [{"connect_time_us": 3600000001}]})",
                    ": cards[0].connect_time_us: expected an unsigned integer of at most "
                    "3600000000"},
        ConfigFault{"ConnectTimeNotANumber", R"({"cards": [{"connect_time_us": "5"}]})",
                    ": cards[0].connect_time_us: expected an unsigned integer of at most "
                    "3600000000"},
        ConfigFault{"BadFault", R"({"cards": [{"faults": {"run": [{"every": 0}]}}]})",
                    ": cards[0].faults.run[0].every: expected an unsigned integer of at least 1"}),
    [](const auto& testParam) { return std::string(testParam.param.label); });

TEST(SimCards, TextsLongerThanTheirFieldsAreRejected) {
    TempFolder folder;
    struct Case {
        nlohmann::json card;
        std::string message;
    };
    // Both texts are one byte too long: 536 against 535 for the name, and 128 against 127 for the
    // version. The byte left over in each field is for the NUL.
    const Case cases[] = {
        {{{"name", std::string(536, 'x')}},
         "cards[0].name: expected a string of at most 535 bytes without NUL characters"},
        {{{"sdk_version", std::string(128, 'v')}},
         "cards[0].sdk_version: expected a string of at most 127 bytes without NUL characters"},
    };
    for (const Case& fault : cases) {
        const std::string path =
            folder.write("axsim.json", nlohmann::json{{"cards", {fault.card}}}.dump());
        ConfigVariable config(path);
        testing::internal::CaptureStderr();
        Context context;
        // The text is dropped, but the call is needed to end the capture: GoogleTest aborts if the
        // next round starts a second one.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(context.lastError(), "simulator configuration '" + path + "': " + fault.message);
    }
}

TEST(SimCards, InvalidJsonIsReportedWithTheParserText) {
    TempFolder folder;
    const std::string text = R"({"cards": [)";
    const std::string path = folder.write("axsim.json", text);
    // The expected wording comes from the parser itself, so the test does not depend on how the
    // JSON library phrases its errors.
    const std::string parserText = parserError(text);
    ASSERT_FALSE(parserText.empty());
    ConfigVariable config(path);
    testing::internal::CaptureStderr();
    Context context;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(context.lastError(),
              "simulator configuration '" + path + "' is not valid JSON: " + parserText);
}

}  // namespace
