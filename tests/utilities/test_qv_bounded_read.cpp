// Tests of bounded reads: whole-file reading, what a name may turn out to be, the limits, and the
// reports of a file that could not be read.
#include "qv_file_utilities.h"

#include "qv_test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using QV::FileHelper;
using QV::test::TempFolder;
using QV::test::writeFile;

// Expects `read` to report that `path` could not be read, from `function`, with `reason` (such
// as ": not a regular file") after the path.
template <typename Read>
void expectReadReport(Read read, const std::string& path, const std::string& function,
                      const std::string& reason = "") {
    try {
        // The call must leave by exception. ADD_FAILURE records the failure without ending the
        // function, so a call that returns normally fails the test here and no catch block runs.
        read();
        ADD_FAILURE() << "no report was raised";
    } catch (const QV::QVException& error) {
        EXPECT_EQ(error.id, QV::QVErrorID::ErrFileRead);
        EXPECT_EQ(error.type, QV::ErrorType::Error);
        const std::vector<std::string> lines = QVTest::linesOf(error.what());
        ASSERT_EQ(lines.size(), 3U) << error.what();
        EXPECT_EQ(lines[0], "[ERROR]File reading failure");
        // This is an exact comparison, so an empty reason also demands that nothing follows the
        // path.
        EXPECT_EQ(lines[1], "Error reading file " + path + reason);
        // The third line names the place of the report. The line number may be any digits and the
        // source may be the header or the .cpp, but the function must match in full. The name goes
        // into the pattern unescaped, which works for names made of letters, digits and colons.
        EXPECT_TRUE(std::regex_match(
            lines[2], std::regex(R"(qv_file_utilities\.(h|cpp): [0-9]+ \[)" + function + R"(\])")))
            << lines[2];
    }
}

// The back end words its report of a manifest it cannot open with the composer's defaults; its
// first line must be the one the readers give for a file that cannot be opened.
TEST(ReadFailureTextTest, WithoutAnOutcomeItIsTheReadersLineForAFileThatCannotBeOpened) {
    TempFolder folder;
    const std::string missing = folder.path() + "/manifest.json";
    try {
        (void)FileHelper::file2string(missing);
        ADD_FAILURE() << "no report was raised";
    } catch (const QV::QVException& error) {
        const std::vector<std::string> lines = QVTest::linesOf(error.what());
        ASSERT_GE(lines.size(), 2U) << error.what();
        EXPECT_EQ(lines[1], FileHelper::readFailureText(missing));
    }
    // With its other arguments left out, the composer gives the bare sentence: no reason and no
    // limit after the path.
    EXPECT_EQ(FileHelper::readFailureText(missing), "Error reading file " + missing);
}

// The length is given because the text holds a zero byte. Built from the pointer alone, the string
// would end after 19 bytes, at the \0, and lose the \xff, the \x1a and the tail. The \r\n pair
// shows up a reader that translates line ends.
const std::string kAwkwardBytes("line one\r\nline two\n\0\xff\x1a tail", 27);

// The whole-file readers, each with the function its reports name.
struct WholeFileReader {
    // The label becomes part of the test's name, so it must be unique in the suite and hold only
    // letters, digits and underscores.
    const char* label;
    const char* function;
    // A plain function pointer, so the lambdas in the table below can't capture anything.
    std::string (*read)(const std::string& path);
};

// GoogleTest finds this overload through the argument's namespace and prints the label. Otherwise
// it would print the bytes of the structure, pointers included.
void PrintTo(const WholeFileReader& reader, std::ostream* out) {
    *out << reader.label;
}

class WholeFileReaderTest : public ::testing::TestWithParam<WholeFileReader> {};

TEST_P(WholeFileReaderTest, ReturnsEveryByteUnchanged) {
    TempFolder folder;
    writeFile(folder.path() + "/file", kAwkwardBytes);
    writeFile(folder.path() + "/empty", "");
    EXPECT_EQ(GetParam().read(folder.path() + "/file"), kAwkwardBytes);
    // An empty file is a successful read with an empty result, not a failure.
    EXPECT_EQ(GetParam().read(folder.path() + "/empty"), "");
}

TEST_P(WholeFileReaderTest, AMissingFileIsReported) {
    TempFolder folder;
    const std::string missing = folder.path() + "/missing";
    expectReadReport([&] { (void)GetParam().read(missing); }, missing, GetParam().function);
}

TEST_P(WholeFileReaderTest, AFolderIsReported) {
    // A folder opens like a file; its size is no file's and would be allocated otherwise.
    TempFolder folder;
    expectReadReport([&] { (void)GetParam().read(folder.path()); }, folder.path(),
                     GetParam().function, ": not a regular file");
}

INSTANTIATE_TEST_SUITE_P(
    Readers, WholeFileReaderTest,
    ::testing::Values(WholeFileReader{"File2vector", "QV::FileHelper::file2vector",
                                      [](const std::string& path) {
                                          // The bytes are turned into a string so that one
                                          // expected value serves the vector reader and the string
                                          // readers alike.
                                          const std::vector<uint8_t> bytes =
                                              FileHelper::file2vector<uint8_t>(path);
                                          return std::string(bytes.begin(), bytes.end());
                                      }},
                      WholeFileReader{"File2stringText", "QV::FileHelper::file2string",
                                      [](const std::string& path) {
                                          return FileHelper::file2string(path, false);
                                      }},
                      WholeFileReader{"File2stringBinary", "QV::FileHelper::file2string",
                                      [](const std::string& path) {
                                          return FileHelper::file2string(path, true);
                                      }},
                      // Text mode is the default.
                      WholeFileReader{
                          "File2stringDefaultMode", "QV::FileHelper::file2string",
                          [](const std::string& path) { return FileHelper::file2string(path); }}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

// --- files that are read: what a name may turn out to be ---------------------------------------

enum class Planted {
    Fifo,
    LinkToAFifo,
    LinkToDevZero,
    Folder,
    Missing,
    // Differs from Missing in that the name itself exists as a link; both must give the same
    // outcome.
    DanglingLink,
    OverLimit,
    // The limit is inclusive: 64 bytes are read with a limit of 64, and the 65 bytes of OverLimit
    // are refused.
    AtLimit,
    LinkToAFile
};

struct PlantedCase {
    const char* label;
    Planted planted;
    FileHelper::ReadOutcome outcome;
    // Null and "" mean different things: null says the read succeeds, while "" says it fails with
    // a report that ends at the path. The tests below branch on this.
    const char* reason;  // after the path in the report; null when the file is read
};

void PrintTo(const PlantedCase& testCase, std::ostream* out) {
    *out << testCase.label;
}

// The limit also appears as text in the table's "larger than 64 bytes"; change both together.
constexpr size_t kSmallLimit = 64;

class PlantedFileTest : public ::testing::TestWithParam<PlantedCase> {
  protected:
    // Puts what the case names under `name()`.
    void SetUp() override {
        const std::string target = folder.path() + "/target";
        switch (GetParam().planted) {
            case Planted::Fifo:
                // A fatal failure in SetUp keeps the test body from running, so no case is judged
                // without its planted file.
                ASSERT_EQ(::mkfifo(name().c_str(), 0600), 0);
                break;
            case Planted::LinkToAFifo:
                ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
                fs::create_symlink(target, name());
                break;
            case Planted::LinkToDevZero:
                fs::create_symlink("/dev/zero", name());
                break;
            case Planted::Folder:
                fs::create_directory(name());
                break;
            case Planted::Missing:
                break;
            case Planted::DanglingLink:
                // Nothing is ever written to the target in this case, and a symbolic link can be
                // made without one.
                fs::create_symlink(target, name());
                break;
            case Planted::OverLimit:
                writeFile(name(), std::string(kSmallLimit + 1, 'x'));
                break;
            case Planted::AtLimit:
                writeFile(name(), std::string(kSmallLimit, 'x'));
                break;
            case Planted::LinkToAFile:
                writeFile(target, "linked");
                fs::create_symlink(target, name());
                break;
        }
    }
    std::string name() const { return folder.path() + "/manifest.json"; }
    // Meaningful only for the two cases that are read, AtLimit and LinkToAFile; the others would
    // get "linked" although they have no content.
    std::string expectedContent() const {
        return GetParam().planted == Planted::AtLimit ? std::string(kSmallLimit, 'x') : "linked";
    }
    TempFolder folder;
};

// A FIFO or /dev/zero would hang or grow without end here before; each case must end at once.
TEST_P(PlantedFileTest, ReadRegularFileTellsWhatItFound) {
    // Starting with old text shows that a successful read replaces it instead of appending to it,
    // and that a failed one clears it.
    std::string content = "stale";
    EXPECT_EQ(FileHelper::readRegularFile(name(), kSmallLimit, content), GetParam().outcome);
    if (GetParam().outcome == FileHelper::ReadOutcome::Read) {
        EXPECT_EQ(content, expectedContent());
    } else {
        EXPECT_EQ(content, "");
    }
}

TEST_P(PlantedFileTest, WholeFileReadersReportItWithTheReason) {
    if (GetParam().reason == nullptr) {
        // The small limit is passed explicitly in this test. Under the default limits, the 65
        // bytes of OverLimit would be far from too large.
        EXPECT_EQ(FileHelper::file2string(name(), false, kSmallLimit), expectedContent());
        const std::string bytes = expectedContent();
        EXPECT_EQ(FileHelper::file2vector<uint8_t>(name(), kSmallLimit),
                  std::vector<uint8_t>(bytes.begin(), bytes.end()));
        return;
    }
    expectReadReport([&] { (void)FileHelper::file2string(name(), false, kSmallLimit); }, name(),
                     "QV::FileHelper::file2string", GetParam().reason);
    expectReadReport([&] { (void)FileHelper::file2vector<uint8_t>(name(), kSmallLimit); }, name(),
                     "QV::FileHelper::file2vector", GetParam().reason);
}

TEST_P(PlantedFileTest, RefusingByNameOpensNothingAndLeavesMissingFilesToTheirOpener) {
    // A std::string can't be built from a null pointer, so null becomes "" here. From then on,
    // files that can be read and files that don't exist look the same, and both must pass the
    // check.
    const std::string reason = GetParam().reason == nullptr ? "" : GetParam().reason;
    if (GetParam().reason == nullptr || reason.empty()) {
        EXPECT_NO_THROW(FileHelper::refuseIrregularFile(name(), kSmallLimit));
        return;
    }
    // The report carries the checker's own name, not that of a reader.
    expectReadReport([&] { FileHelper::refuseIrregularFile(name(), kSmallLimit); }, name(),
                     "QV::FileHelper::refuseIrregularFile", reason);
}

using Outcome = FileHelper::ReadOutcome;

// The outcome and the reason of a row must agree: NotRegular and TooLarge have a text, Missing has
// "" and Read has null. A link is judged by what it points to, so the link to a FIFO is not
// regular while the link to a file is read.
INSTANTIATE_TEST_SUITE_P(
    Files, PlantedFileTest,
    ::testing::Values(
        PlantedCase{"Fifo", Planted::Fifo, Outcome::NotRegular, ": not a regular file"},
        PlantedCase{"LinkToAFifo", Planted::LinkToAFifo, Outcome::NotRegular,
                    ": not a regular file"},
        PlantedCase{"LinkToDevZero", Planted::LinkToDevZero, Outcome::NotRegular,
                    ": not a regular file"},
        PlantedCase{"Folder", Planted::Folder, Outcome::NotRegular, ": not a regular file"},
        PlantedCase{"Missing", Planted::Missing, Outcome::Missing, ""},
        PlantedCase{"DanglingLink", Planted::DanglingLink, Outcome::Missing, ""},
        PlantedCase{"OverTheLimit", Planted::OverLimit, Outcome::TooLarge,
                    ": larger than 64 bytes"},
        PlantedCase{"AtTheLimit", Planted::AtLimit, Outcome::Read, nullptr},
        PlantedCase{"LinkToAFile", Planted::LinkToAFile, Outcome::Read, nullptr}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

TEST(FileReadLimitTest, TheLimitsOfTheFilesThePlugInReads) {
    EXPECT_EQ(FileHelper::traceConfigMaxBytes, size_t{1} << 20);
    EXPECT_EQ(FileHelper::manifestMaxBytes, size_t{4} << 20);
    // The shift needs size_t: 2 << 30 is 2147483648, one more than a 32-bit int can hold.
    EXPECT_EQ(FileHelper::modelFileMaxBytes, size_t{2} << 30);
}

TEST(FileReadLimitTest, DefaultLimitsApplyToManifestsAndModelFiles) {
    // Sparse files: their size is what counts, nothing is read to find it.
    TempFolder folder;
    const std::string manifest = folder.path() + "/manifest.json";
    const std::string model = folder.path() + "/model.axsim";
    writeFile(manifest, "");
    writeFile(model, "");
    // Extending with truncate sets the size to 4194305 bytes, one over the limit, without writing
    // data. The model below gets 2147483649 bytes in the same way.
    ASSERT_EQ(::truncate(manifest.c_str(), static_cast<off_t>(FileHelper::manifestMaxBytes + 1)),
              0);
    ASSERT_EQ(::truncate(model.c_str(), static_cast<off_t>(FileHelper::modelFileMaxBytes + 1)), 0);
    // No limit is passed here or to file2vector below, so the numbers in the reports show which
    // default each reader applies.
    expectReadReport([&] { (void)FileHelper::file2string(manifest); }, manifest,
                     "QV::FileHelper::file2string", ": larger than 4194304 bytes");
    expectReadReport([&] { (void)FileHelper::file2vector<uint8_t>(model); }, model,
                     "QV::FileHelper::file2vector", ": larger than 2147483648 bytes");
    expectReadReport([&] { FileHelper::refuseIrregularFile(model, FileHelper::modelFileMaxBytes); },
                     model, "QV::FileHelper::refuseIrregularFile",
                     ": larger than 2147483648 bytes");

    // Cut back by one byte, the manifest is exactly at the limit and must be read whole, as
    // 4194304 zero bytes. The model isn't tried at its own limit, where a read would need 2 GiB of
    // memory.
    ASSERT_EQ(::truncate(manifest.c_str(), static_cast<off_t>(FileHelper::manifestMaxBytes)), 0);
    EXPECT_EQ(FileHelper::file2string(manifest).size(), FileHelper::manifestMaxBytes);
}

}  // namespace
