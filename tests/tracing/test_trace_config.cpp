// Reading "qv_trace.ini" and registering groups: keys, values, switches, limits.

#include "trace_test_support.h"

#include "planted_file.h"
#include "qv_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

namespace {

using QVTrace::TraceGroupsRegistry;

// The folder and the file name are joined as they are, so `traceFolder()` has to end in a
// separator. Call this before the first `registerGroup` of a registry, since that call reads the
// file.
void writeConfig(const std::string& content) {
    QVTest::writeFile(QVTraceTest::traceFolder() + "qv_trace.ini", content);
}

// Each call gives a registry that has not read the file yet, so one process can read several
// configurations in turn.
std::unique_ptr<TraceGroupsRegistry> emptyRegistry() {
    return std::make_unique<TraceGroupsRegistry>();  // value-initialised: all zero
}

// `configCount` is the number of group lines kept, whether or not they name the registered group
// or hold a known level. Switch lines are not counted, so a file with switches alone gives
// `readEmpty`.
struct ConfigCase {
    const char* title;
    const char* content;
    uint32_t groupLevel;  // of the group "Axelera_Runtime"
    bool stats;
    bool flush;
    bool toStdout;
    uint64_t configCount;
};

class TraceConfigFile : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(TraceConfigFile, SetsLevelsAndSwitches) {
    writeConfig(GetParam().content);
    auto registry = emptyRegistry();
    uint32_t level = 0;
    // This first registration also reads the file, so the switches and counts below are set only
    // after it.
    registry->registerGroup(&level, "Axelera_Runtime");
    EXPECT_EQ(level, GetParam().groupLevel);
    EXPECT_EQ(registry->statsEnabled, GetParam().stats);
    EXPECT_EQ(registry->immediateFlush, GetParam().flush);
    EXPECT_EQ(registry->toStdout, GetParam().toStdout);
    EXPECT_EQ(registry->configCount, GetParam().configCount);
    // The group is registered even when no line of the file names it.
    EXPECT_EQ(registry->groupCount, 1u);
}

// Marks a configuration that was looked for and gave no group lines. It differs from the zero of a
// new registry, so the file is not read a second time.
constexpr uint64_t readEmpty = TraceGroupsRegistry::configReadEmpty;

// For a repeated group the first line wins: "basic" then "full" gives level 1 with both lines
// counted. For a repeated switch the last line wins. A carriage return is not trimmed, so
// "basic\r" is no known level and gives 0, and "true\r" does not turn a switch on. A switch key in
// the wrong case is taken for a group line and counted, as is " =full" with its empty key, while a
// lone "=" is skipped.
const ConfigCase configCases[] = {
    {"GroupNameIgnoresCaseValueIsLowered", "axelera_runtime = Detailed\n", 2, false, false, false,
     1},
    {"BasicAndFull", "Axelera_Runtime=basic\nAxelera_Runtime=full\n", 1, false, false, false, 2},
    {"UnknownLevelIsNone", "Axelera_Runtime=verbose\n", 0, false, false, false, 1},
    {"TabsAndBlanksTrimmed", " \tAxelera_Runtime\t =\t FULL \t\n", 3, false, false, false, 1},
    {"LastLineWithoutNewline", "Axelera_Runtime=full", 3, false, false, false, 1},
    {"SwitchKeyIsCaseSensitive", "__tracestatisticsenable=yes\n", 0, false, false, false, 1},
    {"SwitchesOnly",
     "__TraceStatisticsEnable=yes\n__TraceImmediateFlush=1\n__TraceToStdout = TRUE\n", 0, true,
     true, true, readEmpty},
    {"LaterSwitchWins",
     "__TraceToStdout=true\n__TraceToStdout=off\n__TraceImmediateFlush=no\n"
     "__TraceImmediateFlush=Yes\n",
     0, false, true, false, readEmpty},
    {"CarriageReturnsSpoilValues",
     "Axelera_Runtime=basic\r\n__TraceToStdout=true\r\n__TraceStatisticsEnable=1\r\n", 0, false,
     false, false, 1},
    {"CommentsShortLinesAndLinesWithoutEquals",
     "#Axelera_Runtime=full\n;Axelera_Runtime=full\n//Axelera_Runtime=full\nx\n=\n"
     "Axelera_Runtime full\nAxelera_Runtime=detailed\n",
     2, false, false, false, 1},
    {"EmptyKeyMatchesNoGroup", " =full\nAxelera_Runtime=basic\n", 1, false, false, false, 2},
    {"OtherGroupsOnly", "Other=full\n", 0, false, false, false, 1},
    {"EmptyFile", "", 0, false, false, false, readEmpty},
};

INSTANTIATE_TEST_SUITE_P(Lines, TraceConfigFile, ::testing::ValuesIn(configCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.title); });

// The second registration uses the same registry on purpose: the file exists by then, and a level
// of 3 would mean it was read again.
TEST(TraceConfig, AMissingFileLeavesEverythingOffAndIsNotReadAgain) {
    std::filesystem::remove(QVTraceTest::traceFolder() + "qv_trace.ini");
    auto registry = emptyRegistry();
    uint32_t first = 0;
    registry->registerGroup(&first, "Axelera_Runtime");
    EXPECT_EQ(registry->configCount, readEmpty);
    writeConfig("Axelera_Runtime=full\n");
    uint32_t second = 0;
    registry->registerGroup(&second, "Axelera_Runtime");
    EXPECT_EQ(second, 0u);
    EXPECT_FALSE(registry->statsEnabled || registry->immediateFlush || registry->toStdout);
}

// The file is rewritten between the two registrations. B gets 3 from the first content; a second
// read would give it 1.
TEST(TraceConfig, TheFileIsReadOnceForAllGroups) {
    writeConfig("A=basic\nB=full\n");
    auto registry = emptyRegistry();
    uint32_t a = 0;
    uint32_t b = 0;
    registry->registerGroup(&a, "A");
    writeConfig("A=full\nB=basic\n");
    registry->registerGroup(&b, "B");
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 3u);
    // The entry holds the address of the caller's variable, so that variable has to stay alive as
    // long as the registry may use it.
    EXPECT_EQ(registry->groupEntries[1].level, &b);
    EXPECT_STREQ(registry->groupEntries[1].name, "B");
}

// The key of 70 characters is stored as its first 63. The registered name is not cut to match, so
// the full name finds nothing and the name of 63 characters gets level 3.
TEST(TraceConfig, KeysAreCutTo63Characters) {
    const std::string name(70, 'g');
    writeConfig(name + "=full\n");
    auto registry = emptyRegistry();
    uint32_t full = 0;
    uint32_t cut = 0;
    registry->registerGroup(&full, name.c_str());
    const std::string cutName = name.substr(0, 63);
    registry->registerGroup(&cut, cutName.c_str());
    EXPECT_EQ(full, 0u);
    EXPECT_EQ(cut, 3u);
}

// G0 to G999 fill the table, so "Late" is the 1001st group line and is dropped. Reading still goes
// on to the end, because the switch after it takes effect.
TEST(TraceConfig, GroupLinesBeyondThe1000thAreIgnored) {
    std::string content;
    for (int i = 0; i < 1000; ++i) {
        content += "G" + std::to_string(i) + "=basic\n";
    }
    content += "Late=full\n__TraceToStdout=yes\n";
    writeConfig(content);
    auto registry = emptyRegistry();
    uint32_t last = 0;
    uint32_t late = 0;
    // The last line that fits is looked up in lower case, as group names are compared without
    // regard to case.
    registry->registerGroup(&last, "g999");
    registry->registerGroup(&late, "Late");
    EXPECT_EQ(registry->configCount, 1000u);
    EXPECT_EQ(last, 1u);
    EXPECT_EQ(late, 0u);
    EXPECT_TRUE(registry->toStdout);
}

// "Extra" is the one group the file names, so its level would become 3 if the 1001st registration
// were accepted; it stays at the zero of static storage.
TEST(TraceConfig, AtMost1000GroupsAreRegistered) {
    writeConfig("Extra=full\n");
    auto registry = emptyRegistry();
    static uint32_t levels[1001];
    static char names[1001][8];
    for (int i = 0; i < 1000; ++i) {
        std::snprintf(names[i], sizeof names[i], "N%d", i);
        registry->registerGroup(&levels[i], names[i]);
    }
    registry->registerGroup(&levels[1000], "Extra");
    EXPECT_EQ(registry->groupCount, 1000u);
    EXPECT_EQ(levels[1000], 0u);
}

// What "qv_trace.ini" may turn out to be. The file is read while the plug-in loads, inside
// `dlopen`: a FIFO hung the host there for ever, and /dev/zero was read without end.
struct PlantedConfigCase {
    const char* label;
    QVTest::Planted planted;
    size_t size;  // of a sized file
    // 0 also stands for a file that cannot be used: the test then expects `readEmpty` and a level
    // variable left untouched.
    uint32_t groupLevel;
    const char* said;  // after "Quorvex plug-in: tracing stays off: <path> "; null: nothing said
};

// GoogleTest finds this through the namespace of the type; without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const PlantedConfigCase& testCase, std::ostream* out) {
    *out << testCase.label;
}

class PlantedTraceConfig : public ::testing::TestWithParam<PlantedConfigCase> {};

TEST_P(PlantedTraceConfig, NeverHangsAndAnUnusableFileCountsAsUnreadable) {
    const std::string path = QVTraceTest::traceFolder() + "qv_trace.ini";
    // The group line is followed by zero bytes, a line without "=" that is skipped.
    ASSERT_TRUE(
        QVTest::plantFile(path, GetParam().planted, GetParam().size, "Axelera_Runtime=full\n"));
    const uint32_t expectedLevel = GetParam().groupLevel;
    // In a child: what is said is said once per process.
    const QV::test::ChildRun run = QV::test::runInChildCapturingStderr([expectedLevel] {
        // Mismatches are counted and returned, because a failed expectation inside the child
        // process would not reach the parent's test result.
        int wrong = 0;
        // Two registries each try the file, while the exact comparison of the error output below
        // allows the message only once.
        for (int i = 0; i < 2; ++i) {
            auto registry = emptyRegistry();
            // 7 is none of the expected levels, so it shows whether an unusable file leaves the
            // variable alone or sets it to 0.
            uint32_t level = 7;
            registry->registerGroup(&level, "Axelera_Runtime");
            const uint64_t expectedCount = expectedLevel == 0 ? readEmpty : 1;
            wrong += level == (expectedLevel == 0 ? 7u : expectedLevel) &&
                             registry->configCount == expectedCount && !registry->statsEnabled
                         ? 0
                         : 1;
        }
        return wrong;
    });
    // The planted path may be a folder, which `remove` would refuse if it were not empty; a link
    // is removed itself, not its target.
    std::filesystem::remove_all(path);
    EXPECT_EQ(run.result, 0);
    if (GetParam().said == nullptr) {
        EXPECT_EQ(run.standardError, "");
    } else {
        EXPECT_EQ(run.standardError,
                  "Quorvex plug-in: tracing stays off: " + path + " " + GetParam().said + "\n");
    }
}

// The two sized files pin the limit as inclusive: exactly `traceConfigMaxBytes` is read and gives
// level 3 in silence, one byte more is refused. The number in the expected message has to follow
// that constant.
INSTANTIATE_TEST_SUITE_P(
    Files, PlantedTraceConfig,
    ::testing::Values(
        PlantedConfigCase{"Fifo", QVTest::Planted::Fifo, 0, 0, "is not a regular file"},
        PlantedConfigCase{"LinkToDevZero", QVTest::Planted::LinkToDevZero, 0, 0,
                          "is not a regular file"},
        PlantedConfigCase{"Folder", QVTest::Planted::Folder, 0, 0, "is not a regular file"},
        PlantedConfigCase{"OverTheLimit", QVTest::Planted::SizedFile,
                          QV::FileHelper::traceConfigMaxBytes + 1, 0,
                          "is larger than 1048576 bytes"},
        PlantedConfigCase{"AtTheLimit", QVTest::Planted::SizedFile,
                          QV::FileHelper::traceConfigMaxBytes, 3, nullptr}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

// The file itself is good and would give level 3; only the folder's mode 0777 makes it count as
// missing. The mode is put back afterwards, since later tests in this process may use the same
// folder.
TEST(TraceConfig, ARefusedDataFolderCountsAsAMissingFile) {
    const std::string data = QV::FileHelper::appdata_qv_dir();
    writeConfig("Axelera_Runtime=full\n");
    ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
    const int result = QV::test::runInChild([] {
        auto registry = emptyRegistry();
        uint32_t level = 0;
        registry->registerGroup(&level, "Axelera_Runtime");
        // The level alone could also mean that no line matched, so `readEmpty` is checked to show
        // that the group line was never taken in.
        return level == 0 && registry->configCount == readEmpty ? 0 : 1;
    });
    ::chmod(data.c_str(), 0755);
    EXPECT_EQ(result, 0);
}

}  // namespace
