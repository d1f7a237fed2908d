// Tests of the file helpers: the per-user data folder and the modes of the folders it makes, path
// texts, the choice of the next output file, the library's own path, wildcard counting, whole-file
// reading and the lock on an output stream.
#include "qv_file_utilities.h"

#include "qv_test_support.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// What the account database answers while a test overrides it; see getpwuid_r below.
struct AccountOverride {
    bool active = false;
    bool found = false;
    std::string home;
};

AccountOverride& accountOverride() {
    static AccountOverride state;
    return state;
}

}  // namespace

// The helpers read the account database only when HOME is unset. This definition takes the place
// of the C library's inside this test program, so those cases run against a home folder the test
// made instead of the real account's.
extern "C" int getpwuid_r(uid_t uid, struct passwd* entry, char* buffer, size_t bufferSize,
                          struct passwd** result) {
    const AccountOverride& state = accountOverride();
    if (!state.active) {
        using Lookup = int (*)(uid_t, struct passwd*, char*, size_t, struct passwd**);
        static const auto next = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getpwuid_r"));
        return next(uid, entry, buffer, bufferSize, result);
    }
    *result = nullptr;
    if (!state.found) {
        return 0;
    }
    if (state.home.size() + 1 > bufferSize) {
        return ERANGE;
    }
    std::memcpy(buffer, state.home.c_str(), state.home.size() + 1);
    *entry = passwd{};
    entry->pw_uid = uid;
    entry->pw_dir = buffer;
    *result = entry;
    return 0;
}

namespace {

using QV::FileHelper;
using QV::test::LockHolder;
using QV::test::permissionBits;
using QV::test::readFile;
using QV::test::ScopedEnv;
using QV::test::ScopedUmask;
using QV::test::TempFolder;
using QV::test::writeFile;

class ScopedAccount {
  public:
    ScopedAccount(bool found, std::string home) {
        accountOverride() = AccountOverride{true, found, std::move(home)};
    }
    ~ScopedAccount() { accountOverride() = AccountOverride{}; }
    ScopedAccount(const ScopedAccount&) = delete;
    ScopedAccount& operator=(const ScopedAccount&) = delete;
};

enum class Home {
    Set,
    SetWithSlash,
    Empty,
    UnsetWithAccount,
    UnsetAccountWithoutHome,
    UnsetNoAccount
};

struct DataFolderCase {
    const char* label;
    Home home;
    bool underHome;  // otherwise under the temporary folder
};

class DataFolderTest : public ::testing::TestWithParam<DataFolderCase> {};

TEST_P(DataFolderTest, FollowsHomeThenTheAccountThenTheTemporaryFolder) {
    const DataFolderCase& testCase = GetParam();
    TempFolder home;
    TempFolder temporary;
    const ScopedEnv tmpdir("TMPDIR", temporary.path());
    std::optional<ScopedEnv> homeVariable;
    std::optional<ScopedAccount> account;
    switch (testCase.home) {
        case Home::Set:
            homeVariable.emplace("HOME", home.path());
            break;
        case Home::SetWithSlash:
            homeVariable.emplace("HOME", home.path() + "//");
            break;
        case Home::Empty:
            homeVariable.emplace("HOME", "");
            account.emplace(true, home.path());  // ignored: HOME is set
            break;
        case Home::UnsetWithAccount:
            homeVariable.emplace("HOME", std::nullopt);
            account.emplace(true, home.path());
            break;
        case Home::UnsetAccountWithoutHome:
            homeVariable.emplace("HOME", std::nullopt);
            account.emplace(true, "");
            break;
        case Home::UnsetNoAccount:
            homeVariable.emplace("HOME", std::nullopt);
            account.emplace(false, "");
            break;
    }

    const std::string folder = FileHelper::appdata_qv_dir();
    const std::string expected = testCase.underHome ? home.path() + "/.local/share/Quorvex/"
                                                    : temporary.path() + "/Quorvex/";
    EXPECT_EQ(folder, expected);
    EXPECT_TRUE(fs::is_directory(folder));
    // A second call finds the folder and answers the same.
    EXPECT_EQ(FileHelper::appdata_qv_dir(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Homes, DataFolderTest,
    ::testing::Values(DataFolderCase{"HomeSet", Home::Set, true},
                      DataFolderCase{"HomeWithTrailingSlashes", Home::SetWithSlash, true},
                      DataFolderCase{"HomeEmpty", Home::Empty, false},
                      DataFolderCase{"HomeUnsetUsesTheAccount", Home::UnsetWithAccount, true},
                      DataFolderCase{"HomeUnsetAccountWithoutHome", Home::UnsetAccountWithoutHome,
                                     false},
                      DataFolderCase{"HomeUnsetNoAccount", Home::UnsetNoAccount, false}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

class FolderModeTest : public ::testing::TestWithParam<mode_t> {};

TEST_P(FolderModeTest, EachFolderTheDataFolderCreatesIs0755WhateverTheUmask) {
    TempFolder root;
    const std::string home = root.path() + "/new-home";
    const ScopedEnv homeVariable("HOME", home);
    const ScopedUmask mask(GetParam());

    ASSERT_EQ(FileHelper::appdata_qv_dir(), home + "/.local/share/Quorvex/");
    for (const std::string& level :
         {home, home + "/.local", home + "/.local/share", home + "/.local/share/Quorvex"}) {
        EXPECT_EQ(permissionBits(level), 0755U) << level;
    }
}

TEST_P(FolderModeTest, EachFolderTheOutputFileChoiceCreatesIs0755WhateverTheUmask) {
    TempFolder root;
    const ScopedUmask mask(GetParam());
    const std::string folder = root.path() + "/a/b";

    EXPECT_EQ(FileHelper::notUsedFileInDirBackupAndGet(folder, "qv_trace.x.txt"),
              folder + "/qv_trace.x.txt");
    EXPECT_EQ(permissionBits(root.path() + "/a"), 0755U);
    EXPECT_EQ(permissionBits(folder), 0755U);
}

INSTANTIATE_TEST_SUITE_P(Umasks, FolderModeTest,
                         ::testing::Values(mode_t{0}, mode_t{022}, mode_t{077}),
                         [](const auto& testInfo) {
                             char name[16];
                             std::snprintf(name, sizeof(name), "Umask%03o", testInfo.param);
                             return std::string(name);
                         });

TEST(ExistingFolderTest, FoldersThatExistKeepTheirMode) {
    TempFolder home;
    const ScopedEnv homeVariable("HOME", home.path());
    const ScopedUmask mask(0);
    ASSERT_EQ(::mkdir((home.path() + "/.local").c_str(), 0700), 0);
    const std::string folder = FileHelper::appdata_qv_dir();
    EXPECT_EQ(permissionBits(home.path() + "/.local"), 0700U);
    EXPECT_EQ(permissionBits(home.path() + "/.local/share"), 0755U);

    ASSERT_EQ(::chmod(folder.c_str(), 0711), 0);
    EXPECT_EQ(FileHelper::appdata_qv_dir(), folder);
    EXPECT_EQ(permissionBits(folder), 0711U);
    EXPECT_EQ(permissionBits(home.path()), 0700U);  // as mkdtemp made it
}

TEST(ExistingFolderTest, AFolderThatCannotBeCreatedRaisesTheFileSystemError) {
    TempFolder home;
    const ScopedEnv homeVariable("HOME", home.path());
    writeFile(home.path() + "/.local", "a file where a folder belongs");
    EXPECT_THROW(FileHelper::appdata_qv_dir(), fs::filesystem_error);
}

struct SlashCase {
    const char* input;
    const char* output;
};

void PrintTo(const SlashCase& testCase, std::ostream* out) {
    *out << '"' << testCase.input << "\" gives \"" << testCase.output << '"';
}

class PathWithSlashTest : public ::testing::TestWithParam<SlashCase> {};

TEST_P(PathWithSlashTest, EndsInOneSlashWithSeparatorRunsFolded) {
    EXPECT_EQ(FileHelper::path_with_slash(GetParam().input), GetParam().output);
}

INSTANTIATE_TEST_SUITE_P(Paths, PathWithSlashTest,
                         ::testing::Values(SlashCase{"a//b", "a/b/"}, SlashCase{"/", "/"},
                                           SlashCase{"", ""}, SlashCase{"a", "a/"},
                                           SlashCase{"a/", "a/"}, SlashCase{"///", "/"},
                                           SlashCase{"/x//y///", "/x/y/"}, SlashCase{"//x", "/x/"},
                                           SlashCase{"./a", "./a/"}, SlashCase{"a/./b", "a/./b/"},
                                           SlashCase{"a/../b", "a/../b/"}));

class NextFileTest : public ::testing::Test {
  protected:
    std::string path(const std::string& name) const { return folder.path() + "/" + name; }
    std::string next(const std::string& name = "qv_trace.x.txt") const {
        return FileHelper::notUsedFileInDirBackupAndGet(folder.path(), name);
    }
    TempFolder folder;
};

TEST_F(NextFileTest, WithoutSuchAFileThePlainNameIsReturnedAndNothingIsMade) {
    EXPECT_EQ(next(), path("qv_trace.x.txt"));
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

TEST_F(NextFileTest, OnlyTheLastComponentOfTheNameCounts) {
    EXPECT_EQ(next("/some/where/else/qv_trace.x.txt"), path("qv_trace.x.txt"));
    EXPECT_EQ(FileHelper::notUsedFileInDirBackupAndGet(folder.path() + "//", "qv_trace.x.txt"),
              path("qv_trace.x.txt"));
}

TEST_F(NextFileTest, AnUnlockedFileBecomesTheBackupReplacingTheOlderOne) {
    writeFile(path("qv_trace.x.txt"), "previous run");
    writeFile(path("qv_trace.x.bak"), "older run");
    EXPECT_EQ(next(), path("qv_trace.x.txt"));
    EXPECT_FALSE(fs::exists(path("qv_trace.x.txt")));
    EXPECT_EQ(readFile(path("qv_trace.x.bak")), "previous run");
}

TEST_F(NextFileTest, AFileLockedByAnotherProcessIsSkippedForTheFirstNumberedName) {
    writeFile(path("qv_trace.x.txt"), "in use");
    const LockHolder holder({path("qv_trace.x.txt")});
    EXPECT_EQ(next(), path("qv_trace.x.1.txt"));
    EXPECT_EQ(readFile(path("qv_trace.x.txt")), "in use");
    EXPECT_FALSE(fs::exists(path("qv_trace.x.bak")));
}

TEST_F(NextFileTest, AnUnlockedNumberedFileGetsItsOwnBackup) {
    writeFile(path("qv_trace.x.txt"), "in use");
    writeFile(path("qv_trace.x.1.txt"), "earlier second process");
    const LockHolder holder({path("qv_trace.x.txt")});
    EXPECT_EQ(next(), path("qv_trace.x.1.txt"));
    EXPECT_EQ(readFile(path("qv_trace.x.1.bak")), "earlier second process");
    EXPECT_FALSE(fs::exists(path("qv_trace.x.bak")));
}

TEST_F(NextFileTest, WhenAllHundredNamesAreLockedThePlainNameIsReturned) {
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) {
        names.push_back(
            path(i == 0 ? "qv_trace.x.txt" : "qv_trace.x." + std::to_string(i) + ".txt"));
        writeFile(names.back(), std::to_string(i));
    }
    const LockHolder holder(names);
    EXPECT_EQ(next(), path("qv_trace.x.txt"));
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(readFile(names[static_cast<size_t>(i)]), std::to_string(i));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 100);
}

TEST_F(NextFileTest, ALinkUnderTheNameIsNeverReturned) {
    // Writing through a dangling link would create its target.
    const std::string target = folder.path() + "/elsewhere/target";
    fs::create_symlink(target, path("qv_trace.x.txt"));
    EXPECT_EQ(next(), path("qv_trace.x.1.txt"));
    EXPECT_TRUE(fs::is_symlink(path("qv_trace.x.txt")));

    // A link to an existing file is moved aside like a file, never written through.
    writeFile(path("real"), "keep");
    fs::create_symlink(path("real"), path("qv_log.y.txt"));
    EXPECT_EQ(next("qv_log.y.txt"), path("qv_log.y.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("qv_log.y.txt"))));
    EXPECT_TRUE(fs::is_symlink(path("qv_log.y.bak")));
    EXPECT_EQ(readFile(path("real")), "keep");
}

TEST_F(NextFileTest, AFailedRenameMovesOnToTheNextName) {
    writeFile(path("qv_trace.x.txt"), "cannot be backed up");
    fs::create_directory(path("qv_trace.x.bak"));
    writeFile(path("qv_trace.x.bak/occupant"), "");
    EXPECT_EQ(next(), path("qv_trace.x.1.txt"));
    EXPECT_EQ(readFile(path("qv_trace.x.txt")), "cannot be backed up");
}

TEST_F(NextFileTest, ANameWithoutExtensionGetsTheBackupExtension) {
    writeFile(path("journal"), "old");
    EXPECT_EQ(next("journal"), path("journal"));
    EXPECT_EQ(readFile(path("journal.bak")), "old");
}

TEST_F(NextFileTest, AFolderThatCannotBeCreatedRaisesTheFileSystemError) {
    writeFile(path("plain"), "");
    EXPECT_THROW(FileHelper::notUsedFileInDirBackupAndGet(path("plain/sub"), "a.txt"),
                 fs::filesystem_error);
}

TEST(ModulePathTest, NamesTheFileThisCodeIsLinkedInto) {
    // The utilities are linked statically into this test program.
    const fs::path program = fs::canonical("/proc/self/exe");
    for (bool ofProgram : {false, true}) {
        std::string folder;
        std::string name;
        FileHelper::module_path(&folder, &name, ofProgram);
        EXPECT_EQ(name, program.stem().string());
        EXPECT_EQ(fs::canonical(folder), program.parent_path());
        EXPECT_EQ(folder.back(), '/');
    }
    std::string onlyName;
    FileHelper::module_path(nullptr, &onlyName);
    EXPECT_EQ(onlyName, "test_qv_file_utilities");
}

class WildcardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string root = tree.path();
        for (const char* file : {"metis0", "metis1", "sub/metis2", "metisdir/metis3", "axb", "a.b",
                                 "aXbY", "sub/deeper/ametis"}) {
            fs::create_directories(fs::path(root + "/" + file).parent_path());
            writeFile(root + "/" + file, "");
        }
        fs::create_symlink(root + "/metis0", root + "/metislink");
        fs::create_symlink(root + "/metisdir", root + "/metisdirlink");
        fs::create_symlink(root + "/nothing", root + "/metisdangling");
    }
    TempFolder tree;
};

struct WildcardCase {
    const char* wildcard;
    int32_t count;
};

void PrintTo(const WildcardCase& testCase, std::ostream* out) {
    *out << '"' << testCase.wildcard << "\" counts " << testCase.count;
}

class WildcardCountTest : public WildcardTest,
                          public ::testing::WithParamInterface<WildcardCase> {};

TEST_P(WildcardCountTest, CountsMatchingNonFolderEntriesOfTheWholeTree) {
    EXPECT_EQ(FileHelper::count_files_matching_wildcard(tree.path(), GetParam().wildcard),
              GetParam().count);
}

// The tree: metis0, metis1, sub/metis2, metisdir/metis3, axb, a.b, aXbY, sub/deeper/ametis;
// metislink -> metis0, metisdirlink -> metisdir (not followed), metisdangling -> nothing.
INSTANTIATE_TEST_SUITE_P(
    Wildcards, WildcardCountTest,
    ::testing::Values(WildcardCase{"metis*", 6},  // not the folder metisdir, nor the link to it
                      WildcardCase{"metis?", 4}, WildcardCase{"metis", 0}, WildcardCase{"etis0", 0},
                      WildcardCase{"*metis*", 7},
                      WildcardCase{"a.b", 2},  // "." keeps its meaning: axb too
                      WildcardCase{"a*", 4}, WildcardCase{"*", 10}, WildcardCase{"a?b", 2},
                      WildcardCase{"zzz", 0}));

TEST_F(WildcardTest, AMissingFolderRaisesTheFileSystemError) {
    EXPECT_THROW(FileHelper::count_files_matching_wildcard(tree.path() + "/absent", "*"),
                 fs::filesystem_error);
}

// Splits a report text into its lines.
std::vector<std::string> reportLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Expects `read` to report that `path` could not be read, from `function`.
template <typename Read>
void expectReadReport(Read read, const std::string& path, const std::string& function) {
    try {
        read();
        ADD_FAILURE() << "no report was raised";
    } catch (const QV::QVException& error) {
        EXPECT_EQ(error.id, QV::QVErrorID::ErrFileRead);
        EXPECT_EQ(error.type, QV::ErrorType::Error);
        const std::vector<std::string> lines = reportLines(error.what());
        ASSERT_EQ(lines.size(), 3U) << error.what();
        EXPECT_EQ(lines[0], "[ERROR]File reading failure");
        EXPECT_EQ(lines[1], "Error reading file " + path);
        EXPECT_TRUE(std::regex_match(
            lines[2], std::regex(R"(qv_file_utilities\.(h|cpp): [0-9]+ \[)" + function + R"(\])")))
            << lines[2];
    }
}

const std::string kAwkwardBytes("line one\r\nline two\n\0\xff\x1a tail", 27);

TEST(FileReadTest, File2vectorReturnsTheWholeContent) {
    TempFolder folder;
    writeFile(folder.path() + "/model", kAwkwardBytes);
    writeFile(folder.path() + "/empty", "");
    EXPECT_EQ(FileHelper::file2vector<uint8_t>(folder.path() + "/model"),
              std::vector<uint8_t>(kAwkwardBytes.begin(), kAwkwardBytes.end()));
    EXPECT_TRUE(FileHelper::file2vector<uint8_t>(folder.path() + "/empty").empty());
}

TEST(FileReadTest, File2vectorOfAMissingFileIsReported) {
    TempFolder folder;
    const std::string missing = folder.path() + "/missing.bin";
    expectReadReport([&] { (void)FileHelper::file2vector<uint8_t>(missing); }, missing,
                     "QV::FileHelper::file2vector");
}

TEST(FileReadTest, File2vectorOfAFolderIsReported) {
    // A folder opens like a file; its size is no file's and would be allocated otherwise.
    TempFolder folder;
    expectReadReport([&] { (void)FileHelper::file2vector<uint8_t>(folder.path()); }, folder.path(),
                     "QV::FileHelper::file2vector");
}

class File2stringTest : public ::testing::TestWithParam<bool> {};

TEST_P(File2stringTest, ReturnsEveryByteUnchanged) {
    TempFolder folder;
    writeFile(folder.path() + "/manifest.json", kAwkwardBytes);
    writeFile(folder.path() + "/empty", "");
    EXPECT_EQ(FileHelper::file2string(folder.path() + "/manifest.json", GetParam()), kAwkwardBytes);
    EXPECT_EQ(FileHelper::file2string(folder.path() + "/empty", GetParam()), "");
}

TEST_P(File2stringTest, AMissingFileIsReported) {
    TempFolder folder;
    const std::string missing = folder.path() + "/manifest.json";
    expectReadReport([&] { (void)FileHelper::file2string(missing, GetParam()); }, missing,
                     "QV::FileHelper::file2string");
}

TEST_P(File2stringTest, AFolderIsReported) {
    TempFolder folder;
    expectReadReport([&] { (void)FileHelper::file2string(folder.path(), GetParam()); },
                     folder.path(), "QV::FileHelper::file2string");
}

INSTANTIATE_TEST_SUITE_P(Modes, File2stringTest, ::testing::Bool(),
                         [](const auto& testInfo) { return testInfo.param ? "Binary" : "Text"; });

TEST(File2stringDefaultTest, TextModeIsTheDefault) {
    TempFolder folder;
    writeFile(folder.path() + "/a", "x\r\n");
    EXPECT_EQ(FileHelper::file2string(folder.path() + "/a"), "x\r\n");
}

TEST(LockFileStreamTest, LocksTheFileAndKeepsTheStreamUsable) {
    TempFolder folder;
    const std::string path = folder.path() + "/qv_log.x.txt";
    std::ofstream stream(path, std::ios::out | std::ios::trunc);
    stream << "before ";
    FileHelper::lockFileStreamUnderlyingFileHandle(stream);
    stream << "after";
    stream.flush();
    EXPECT_TRUE(stream.good());
    EXPECT_EQ(readFile(path), "before after");

    // flock belongs to the open file, so a second opening conflicts even within one process.
    const int other = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    // And another process choosing a name skips it.
    EXPECT_EQ(QV::test::runInChild([&] {
                  return FileHelper::notUsedFileInDirBackupAndGet(folder.path(), "qv_log.x.txt") ==
                                 folder.path() + "/qv_log.x.1.txt"
                             ? 0
                             : 1;
              }),
              0);

    stream.close();
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
}

TEST(LockFileStreamTest, AClosedStreamIsLeftAlone) {
    std::ofstream stream;
    FileHelper::lockFileStreamUnderlyingFileHandle(stream);
    EXPECT_FALSE(stream.is_open());
}

}  // namespace
