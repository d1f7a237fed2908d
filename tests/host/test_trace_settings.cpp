// Reading and rewriting qv_trace.ini with the plug-in's rules, and finding the last run's files.

#include "qv_trace_settings.h"

#include "planted_file.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

using QV::Host::findLastRunFiles;
using QV::Host::TraceSettingsFile;
using QV::Host::TraceSwitch;
namespace fs = std::filesystem;

// Each test puts a settings file at the fixture's path, or leaves none there, then builds a
// TraceSettingsFile, whose constructor does the reading, and checks its answers. Tests that change
// settings go on to call save() and compare the bytes on disk, or read the path again with a
// second object. The folder and path live under HOME and are shared through the fixture, so a file
// has to be written before the object that reads it is built.
class TraceSettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // HOME must be set, since a path cannot be built from a null pointer. The folder is not
        // emptied here, so the test of a missing file needs a HOME where no earlier qv_trace.ini
        // is left.
        folder = fs::path(std::getenv("HOME")) / "traces-test";
        fs::create_directories(folder);
        path = folder / "qv_trace.ini";
    }

    void write(const std::string& content) const { QVTest::writeFile(path, content); }

    std::string read() const { return QVTest::fileText(path); }

    fs::path folder;
    // Not const, so a test can point it elsewhere; write() and read() follow it.
    fs::path path;
};

struct ReadCase {
    const char* title;
    const char* content;
    // No value means that no line names the group; 0 means that a line does, but with a level that
    // is not recognised.
    std::optional<uint32_t> level;  // of Axelera_Runtime
    bool statistics;
    bool immediateFlush;
    bool toStdout;
};

// GoogleTest finds this by its name and the parameter's type, and prints the title in a failure
// instead of the struct's raw bytes.
void PrintTo(const ReadCase& testCase, std::ostream* out) {
    *out << testCase.title;
}

class TraceSettingsReadTest : public TraceSettingsTest,
                              public ::testing::WithParamInterface<ReadCase> {};

TEST_P(TraceSettingsReadTest, ReadsAsThePluginDoes) {
    const ReadCase& testCase = GetParam();
    write(testCase.content);
    const TraceSettingsFile settings(path);
    EXPECT_TRUE(settings.exists());
    EXPECT_EQ(settings.groupLevel("Axelera_Runtime"), testCase.level);
    EXPECT_EQ(settings.switchOn(TraceSwitch::Statistics), testCase.statistics);
    EXPECT_EQ(settings.switchOn(TraceSwitch::ImmediateFlush), testCase.immediateFlush);
    EXPECT_EQ(settings.switchOn(TraceSwitch::ToStdout), testCase.toStdout);
}

// Levels read as Basic 1, Detailed 2, Full 3 and anything unknown 0. Duplicates resolve in
// opposite ways: basic then full gives a group level 1, the first line, while 1 then no leaves a
// switch off, the last line. Group names ignore case but switch keys do not, so a lower-case
// switch key turns nothing on. Blanks and tabs are trimmed but a carriage return is not: "full\r"
// matches no level and reads as 0.
const ReadCase kReadCases[] = {
    {"GroupMatchesIgnoringCase", "axelera_runtime = Detailed\n", 2, false, false, false},
    {"LowerCaseSwitchKeyIsAGroup", "__tracestatisticsenable=yes\n", std::nullopt, false, false,
     false},
    {"SwitchValueIgnoresCase", "__TraceToStdout = TRUE\n", std::nullopt, false, false, true},
    {"FirstGroupLineWins", "Axelera_Runtime=basic\nAxelera_Runtime=full\n", 1, false, false, false},
    {"LastSwitchLineWins", "__TraceImmediateFlush=1\n__TraceImmediateFlush=no\n", std::nullopt,
     false, false, false},
    {"UnknownLevelIsNone", "Axelera_Runtime=verbose\n", 0, false, false, false},
    {"OnlySwitches", "__TraceStatisticsEnable=true\n__TraceImmediateFlush=1\n", std::nullopt, true,
     true, false},
    {"CarriageReturnsSpoilEveryValue",
     "Axelera_Runtime=full\r\n__TraceStatisticsEnable=yes\r\n__TraceToStdout=1\r\n", 0, false,
     false, false},
    {"CommentsAreSkipped", "#Axelera_Runtime=full\n;Axelera_Runtime=full\n//Axelera_Runtime=full\n",
     std::nullopt, false, false, false},
    {"BlanksAndTabsAreTrimmed", " \tAxelera_Runtime \t= \tFull\t \n", 3, false, false, false},
    {"LinesWithoutEqualsAndShortLinesAreSkipped", "Axelera_Runtime full\n=\nx\n", std::nullopt,
     false, false, false},
    {"LastLineWithoutNewline", "# levels\nAxelera_Runtime=Basic", 1, false, false, false},
    {"EmptyFile", "", std::nullopt, false, false, false},
};

// The titles become part of the test names, so each must be unique and hold only characters
// GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Lines, TraceSettingsReadTest, ::testing::ValuesIn(kReadCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.title); });

TEST_F(TraceSettingsTest, MissingFileIsAnEmptyConfiguration) {
    const TraceSettingsFile settings(path);
    EXPECT_FALSE(settings.exists());
    EXPECT_EQ(settings.groupLevel("Axelera_Runtime"), std::nullopt);
    EXPECT_TRUE(settings.groups().empty());
    EXPECT_FALSE(settings.switchOn(TraceSwitch::Statistics));
}

TEST_F(TraceSettingsTest, AFileThePluginWouldNotReadIsRefusedWithoutHanging) {
    // As the plug-in reads it: a regular file of bounded size, a FIFO never waited on.
    struct Case {
        const char* title;
        QVTest::Planted planted;
        std::string message;
    };
    const std::string shown = path.string();
    const Case cases[] = {
        {"Fifo", QVTest::Planted::Fifo, "cannot read " + shown + ": not a regular file"},
        {"LinkToDevZero", QVTest::Planted::LinkToDevZero,
         "cannot read " + shown + ": not a regular file"},
        {"TooLarge", QVTest::Planted::SizedFile,
         "cannot read " + shown + ": larger than 1048576 bytes"},
    };
    for (const Case& testCase : cases) {
        // The size is 1048577 bytes, one past the limit named in the message, so an off-by-one in
        // the check would show.
        ASSERT_TRUE(QVTest::plantFile(shown, testCase.planted, (size_t{1} << 20) + 1,
                                      "Axelera_Runtime = Full\n"));
        // The constructor does the reading, so the refusal comes from there. Catching it by hand
        // lets the whole message be compared, not just the exception's type.
        try {
            const TraceSettingsFile settings(path);
            ADD_FAILURE() << testCase.title << ": read";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), testCase.message) << testCase.title;
        }
    }
}

TEST_F(TraceSettingsTest, SettingKeepsUnrelatedLinesByteForByte) {
    // Covers what a save may touch. Both lines of the group change, each keeping its own spelling
    // of the key but losing its odd spacing; the commented-out one stays. The switch has no line
    // yet, so it is added at the end, after the unterminated last line has been given its newline.
    const std::string before =
        "# my settings\n"
        "\n"
        "OtherGroup = Full\n"
        "   axelera_runtime\t=  basic   \n"
        "; Axelera_Runtime = Full (disabled)\n"
        "__TraceToStdout = yes\n"
        "AXELERA_RUNTIME = none\n"
        "note without equals";
    write(before);
    TraceSettingsFile settings(path);
    settings.setGroupLevel("Axelera_Runtime", 2);
    settings.setSwitch(TraceSwitch::Statistics, true);
    settings.save();
    EXPECT_EQ(read(),
              "# my settings\n"
              "\n"
              "OtherGroup = Full\n"
              "axelera_runtime = Detailed\n"
              "; Axelera_Runtime = Full (disabled)\n"
              "__TraceToStdout = yes\n"
              "AXELERA_RUNTIME = Detailed\n"
              "note without equals\n"
              "__TraceStatisticsEnable = yes\n");
    const TraceSettingsFile reread(path);
    EXPECT_EQ(reread.groupLevel("Axelera_Runtime"), 2u);
    EXPECT_EQ(reread.groupLevel("othergroup"), 3u);
    EXPECT_TRUE(reread.switchOn(TraceSwitch::Statistics));
    EXPECT_TRUE(reread.switchOn(TraceSwitch::ToStdout));
}

TEST_F(TraceSettingsTest, SwitchOffOverridesEveryEarlierLine) {
    // The last switch line decides when reading, yet both are expected to be rewritten, and the
    // unrelated line between them stays in place.
    write("__TraceImmediateFlush = yes\nx=1\n__TraceImmediateFlush = TRUE\n");
    TraceSettingsFile settings(path);
    settings.setSwitch(TraceSwitch::ImmediateFlush, false);
    settings.save();
    EXPECT_EQ(read(), "__TraceImmediateFlush = no\nx=1\n__TraceImmediateFlush = no\n");
    EXPECT_FALSE(TraceSettingsFile(path).switchOn(TraceSwitch::ImmediateFlush));
}

TEST_F(TraceSettingsTest, RewritingALineWithACarriageReturnMakesItEffective) {
    write("Axelera_Runtime=full\r\n");
    TraceSettingsFile settings(path);
    // Line numbers count from 1. Until the line is rewritten, its level reads as 0 because of the
    // carriage return.
    EXPECT_EQ(settings.linesWithCarriageReturn(), std::vector<size_t>{1});
    settings.setGroupLevel("Axelera_Runtime", 3);
    EXPECT_TRUE(settings.linesWithCarriageReturn().empty());
    settings.save();
    EXPECT_EQ(TraceSettingsFile(path).groupLevel("Axelera_Runtime"), 3u);
}

TEST_F(TraceSettingsTest, SavingNeverWritesThroughALinkAtItsTemporaryName) {
    // The temporary file's name is predictable; a link planted there must not lead the save
    // into another file.
    const fs::path victim = folder / "victim.txt";
    std::ofstream(victim) << "keep me";
    fs::path temporary = path;
    // This must equal the name save() picks in this process; otherwise the link is never met and
    // the test proves nothing.
    temporary += ".tmp." + std::to_string(::getpid());
    fs::create_symlink(victim, temporary);
    TraceSettingsFile settings(path);
    settings.setGroupLevel("Axelera_Runtime", 1);
    settings.save();
    std::ifstream victimFile(victim);
    std::string victimContent;
    std::getline(victimFile, victimContent);
    EXPECT_EQ(victimContent, "keep me");
    EXPECT_EQ(TraceSettingsFile(path).groupLevel("Axelera_Runtime"), 1u);
    // symlink_status looks at the link itself, so even a dangling link left behind would be
    // noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
}

TEST_F(TraceSettingsTest, NewFileIsCreatedWithItsFolder) {
    path = folder / "new" / "deeper" / "qv_trace.ini";
    TraceSettingsFile settings(path);
    settings.setGroupLevel("Axelera_Runtime", 1);
    settings.setSwitch(TraceSwitch::ToStdout, true);
    settings.save();
    EXPECT_TRUE(settings.exists());
    const std::string content = read();
    // Compares from the group's line on, so text that a new file may carry before it is not
    // checked.
    EXPECT_EQ(content.substr(content.find("Axelera_Runtime")),
              "Axelera_Runtime = Basic\n__TraceToStdout = yes\n");
    const TraceSettingsFile reread(path);
    // An assertion that stops the test, because the next lines index the first element. The count
    // of one also shows that the switch line is not listed as a group.
    ASSERT_EQ(reread.groups().size(), 1u);
    EXPECT_EQ(reread.groups()[0].group, "Axelera_Runtime");
    EXPECT_EQ(reread.groups()[0].level, 1u);
    EXPECT_TRUE(reread.switchOn(TraceSwitch::ToStdout));
}

TEST_F(TraceSettingsTest, NamesThePluginCouldNeverMatchAreRefused) {
    TraceSettingsFile settings(path);
    // In turn: empty, 64 characters long, a switch's key, holding the separator, and starting with
    // a blank that reading would trim away.
    for (const std::string& name :
         {std::string(), std::string(64, 'g'), std::string("__TraceToStdout"), std::string("a=b"),
          std::string(" padded")}) {
        try {
            settings.setGroupLevel(name, 1);
            ADD_FAILURE() << "accepted '" << name << "'";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), "invalid trace group name '" + name + "'");
        }
    }
}

TEST_F(TraceSettingsTest, DefaultPathIsInTheUsersDataFolder) {
    EXPECT_EQ(TraceSettingsFile::defaultPath(),
              fs::path(std::getenv("HOME")) / ".local/share/Quorvex/traces/qv_trace.ini");
}

TEST_F(TraceSettingsTest, LastRunFilesAreTheNewestTraceAndLogFiles) {
    const auto now = fs::file_time_type::clock::now();
    // Ages in seconds relative to now. The .bak file and qv_trace.ini are the newest but must not
    // be chosen; among the .txt files, -10 beats -30 for the trace and -5 beats -20 for the log.
    const std::pair<const char*, int> files[] = {
        {"qv_trace.libqv_axelera.txt", -30},    {"qv_trace.libqv_axelera_sim.txt", -10},
        {"qv_trace.libqv_axelera_sim.bak", 0},  {"qv_log.libqv_axelera_sim.txt", -20},
        {"qv_log.libqv_axelera_sim.1.txt", -5}, {"qv_trace.ini", 0},
    };
    for (const auto& [name, age] : files) {
        std::ofstream(folder / name) << "x";
        // Set explicitly, as files written in quick succession could carry equal times. The
        // temporary stream above is already closed, so no later write moves the time.
        fs::last_write_time(folder / name, now + std::chrono::seconds(age));
    }
    const auto found = findLastRunFiles(folder);
    EXPECT_EQ(found.traceFile, folder / "qv_trace.libqv_axelera_sim.txt");
    EXPECT_EQ(found.logFile, folder / "qv_log.libqv_axelera_sim.1.txt");

    // A folder that does not exist gives two empty results, not an exception.
    const auto none = findLastRunFiles(folder / "missing");
    EXPECT_FALSE(none.traceFile.has_value());
    EXPECT_FALSE(none.logFile.has_value());
}

}  // namespace
