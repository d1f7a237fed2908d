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
    const std::string home = root.path() + "/home";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    const ScopedEnv homeVariable("HOME", home);
    const ScopedUmask mask(GetParam());

    ASSERT_EQ(FileHelper::appdata_qv_dir(), home + "/.local/share/Quorvex/");
    for (const std::string& level :
         {home + "/.local", home + "/.local/share", home + "/.local/share/Quorvex"}) {
        EXPECT_EQ(permissionBits(level), 0755U) << level;
    }
    EXPECT_EQ(permissionBits(home), 0700U) << "the home folder is the user's own";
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
    // In a child: the first such failure of a process is also said once on standard error.
    const QV::test::ChildRun run = QV::test::runInChildCapturingStderr([] {
        try {
            (void)FileHelper::appdata_qv_dir();
        } catch (const fs::filesystem_error&) {
            return 0;
        }
        return 1;
    });
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.standardError, "Quorvex plug-in: no log or trace files are written: " +
                                     home.path() + "/.local is not a folder\n");
}

// --- data folders that must not be used ------------------------------------------------------

enum class Refused {
    QuorvexWritableByAll,
    ShareWritableByGroup,
    QuorvexIsALinkToOwnFolder,
    TracesIsALink,
    QuorvexOfAnotherUser,
    QuorvexLinksToAnotherUsersFolder,
    TemporaryQuorvexWritableByAll,
};

struct RefusedCase {
    const char* label;
    Refused planted;
    bool rootOnly;          // needs a folder of another user
    bool dataFolderUsable;  // only the trace folder below it is refused
    const char* refused;    // the refused level, below the base folder
    const char* problem;    // after the refused level's path
};

void PrintTo(const RefusedCase& testCase, std::ostream* out) {
    *out << testCase.label;
}

constexpr uid_t kNobody = 65534;

class RefusedDataFolderTest : public ::testing::TestWithParam<RefusedCase> {
  protected:
    void SetUp() override {
        if (GetParam().rootOnly && ::geteuid() != 0) {
            GTEST_SKIP() << "only root can make a folder of another user";
        }
        const std::string data = home.path() + "/.local/share/Quorvex";
        const std::string elsewhere = home.path() + "/elsewhere";
        fs::create_directories(elsewhere);
        switch (GetParam().planted) {
            case Refused::QuorvexWritableByAll:
                fs::create_directories(data);
                ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
                break;
            case Refused::ShareWritableByGroup:
                fs::create_directories(home.path() + "/.local/share");
                ASSERT_EQ(::chmod((home.path() + "/.local/share").c_str(), 0775), 0);
                break;
            case Refused::QuorvexIsALinkToOwnFolder:
                fs::create_directories(home.path() + "/.local/share");
                fs::create_directory_symlink(elsewhere, data);
                break;
            case Refused::TracesIsALink:
                fs::create_directories(data);
                fs::create_directory_symlink(elsewhere, data + "/traces");
                break;
            case Refused::QuorvexOfAnotherUser:
                fs::create_directories(data);
                ASSERT_EQ(::chown(data.c_str(), kNobody, kNobody), 0);
                break;
            case Refused::QuorvexLinksToAnotherUsersFolder:
                fs::create_directories(home.path() + "/.local/share");
                ASSERT_EQ(::chown(elsewhere.c_str(), kNobody, kNobody), 0);
                fs::create_directory_symlink(elsewhere, data);
                break;
            case Refused::TemporaryQuorvexWritableByAll:
                homeVariable.emplace("HOME", "");
                fs::create_directory(temporary.path() + "/Quorvex");
                ASSERT_EQ(::chmod((temporary.path() + "/Quorvex").c_str(), 0777), 0);
                break;
        }
    }
    std::string base() const {
        return GetParam().planted == Refused::TemporaryQuorvexWritableByAll ? temporary.path()
                                                                            : home.path();
    }
    TempFolder home;
    TempFolder temporary;
    ScopedEnv tmpdir{"TMPDIR", temporary.path()};
    std::optional<ScopedEnv> homeVariable{std::in_place, "HOME", home.path()};
};

// Each call is refused and nothing is made inside; the reason is said once per process.
TEST_P(RefusedDataFolderTest, IsRefusedAndSaidOnce) {
    const QV::test::ChildRun run = QV::test::runInChildCapturingStderr([] {
        int refusals = 0;
        for (int i = 0; i < 2; ++i) {
            try {
                (void)FileHelper::traces_dir();
            } catch (const fs::filesystem_error& error) {
                refusals += error.code() == std::errc::permission_denied ? 1 : 100;
            }
        }
        return refusals;
    });
    EXPECT_EQ(run.result, 2);
    const std::string refused = base() + "/" + GetParam().refused;
    EXPECT_EQ(run.standardError, "Quorvex plug-in: no log or trace files are written: " + refused +
                                     GetParam().problem + "\n");
    std::error_code error;
    EXPECT_TRUE(fs::is_empty(home.path() + "/elsewhere", error));
    if (fs::is_directory(fs::symlink_status(refused))) {
        EXPECT_TRUE(fs::is_empty(refused)) << refused;
    }
}

TEST_P(RefusedDataFolderTest, TheDataFolderItselfIsRefusedTooUnlessOnlyTracesIsAtFault) {
    const int result = QV::test::runInChild([] {
        try {
            return FileHelper::appdata_qv_dir().empty() ? 2 : 1;
        } catch (const fs::filesystem_error&) {
            return 0;
        }
    });
    EXPECT_EQ(result, GetParam().dataFolderUsable ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Plants, RefusedDataFolderTest,
    ::testing::Values(
        RefusedCase{"QuorvexWritableByAll", Refused::QuorvexWritableByAll, false, false,
                    ".local/share/Quorvex", " can be written by other users (mode 0777)"},
        RefusedCase{"ShareWritableByGroup", Refused::ShareWritableByGroup, false, false,
                    ".local/share", " can be written by other users (mode 0775)"},
        RefusedCase{"QuorvexIsALinkToOwnFolder", Refused::QuorvexIsALinkToOwnFolder, false, false,
                    ".local/share/Quorvex", " is a symbolic link"},
        RefusedCase{"TracesIsALink", Refused::TracesIsALink, false, true,
                    ".local/share/Quorvex/traces", " is a symbolic link"},
        RefusedCase{"QuorvexOfAnotherUser", Refused::QuorvexOfAnotherUser, true, false,
                    ".local/share/Quorvex",
                    " belongs to user 65534, not to user 0 who runs this process"},
        RefusedCase{"QuorvexLinksToAnotherUsersFolder", Refused::QuorvexLinksToAnotherUsersFolder,
                    true, false, ".local/share/Quorvex", " is a symbolic link"},
        RefusedCase{"TemporaryQuorvexWritableByAll", Refused::TemporaryQuorvexWritableByAll, false,
                    false, "Quorvex", " can be written by other users (mode 0777)"}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

TEST(DataFolderTest, TheTraceFolderIsMadeBelowTheDataFolderWithMode0755) {
    TempFolder home;
    const ScopedEnv homeVariable("HOME", home.path());
    const ScopedUmask mask(0);
    EXPECT_EQ(FileHelper::traces_dir(), home.path() + "/.local/share/Quorvex/traces/");
    EXPECT_EQ(permissionBits(home.path() + "/.local/share/Quorvex/traces"), 0755U);
    EXPECT_EQ(FileHelper::traces_dir(), home.path() + "/.local/share/Quorvex/traces/");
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

// The 100 names the choice tries for qv_trace.x.txt, in order.
std::vector<std::string> allNames(const std::string& folder) {
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) {
        names.push_back(folder + "/" +
                        (i == 0 ? "qv_trace.x.txt" : "qv_trace.x." + std::to_string(i) + ".txt"));
    }
    return names;
}

TEST_F(NextFileTest, WhenAllHundredNamesAreLockedNoNameIsGivenOut) {
    // Handing out a name in use would have its file truncated by the caller.
    const std::vector<std::string> names = allNames(folder.path());
    for (size_t i = 0; i < names.size(); ++i) {
        writeFile(names[i], std::to_string(i));
    }
    const LockHolder holder(names);
    EXPECT_EQ(next(), "");
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(readFile(names[i]), std::to_string(i));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 100);
}

// What can occupy a name besides a regular file; none of it is opened through or moved aside.
enum class Occupant { DanglingLink, LinkToAFile, LinkToAFifo, Fifo, Folder };

struct OccupantCase {
    const char* label;
    Occupant occupant;
};

class OccupiedNameTest : public NextFileTest, public ::testing::WithParamInterface<OccupantCase> {
  protected:
    // Puts the occupant under `name`; links point to the one target in the folder "elsewhere".
    void occupy(const std::string& name) const {
        const std::string elsewhere = folder.path() + "/elsewhere";
        const std::string target = elsewhere + "/target";
        fs::create_directories(elsewhere);
        const bool targetMissing = !fs::exists(fs::symlink_status(target));
        switch (GetParam().occupant) {
            case Occupant::DanglingLink:
                fs::create_symlink(target, name);
                break;
            case Occupant::LinkToAFile:
                if (targetMissing) {
                    writeFile(target, "keep");
                }
                fs::create_symlink(target, name);
                break;
            case Occupant::LinkToAFifo:
                if (targetMissing) {
                    ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
                }
                fs::create_symlink(target, name);
                break;
            case Occupant::Fifo:
                ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
                break;
            case Occupant::Folder:
                fs::create_directory(name);
                break;
        }
    }
    // The occupant is still there, unchanged, and nothing went to the backup name.
    void expectUntouched(const std::string& name) const {
        const std::string elsewhere = folder.path() + "/elsewhere";
        const fs::file_status status = fs::symlink_status(name);
        switch (GetParam().occupant) {
            case Occupant::DanglingLink:
                EXPECT_TRUE(fs::is_symlink(status));
                EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere + "/target")));
                break;
            case Occupant::LinkToAFile:
                EXPECT_TRUE(fs::is_symlink(status));
                EXPECT_EQ(readFile(elsewhere + "/target"), "keep");
                break;
            case Occupant::LinkToAFifo:
                EXPECT_TRUE(fs::is_symlink(status));
                break;
            case Occupant::Fifo:
                EXPECT_TRUE(fs::is_fifo(status));
                break;
            case Occupant::Folder:
                EXPECT_TRUE(fs::is_directory(status));
                break;
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(path("qv_trace.x.bak"))));
    }
};

TEST_P(OccupiedNameTest, TheNameIsSkippedAndLeftAsItIs) {
    occupy(path("qv_trace.x.txt"));
    EXPECT_EQ(next(), path("qv_trace.x.1.txt"));
    expectUntouched(path("qv_trace.x.txt"));
}

TEST_P(OccupiedNameTest, AnOutputFileIsCreatedUnderTheNextName) {
    occupy(path("qv_trace.x.txt"));
    std::ofstream stream;
    EXPECT_EQ(FileHelper::openNextOutputFile(folder.path(), "qv_trace.x.txt", stream),
              path("qv_trace.x.1.txt"));
    stream << "written";
    stream.close();
    EXPECT_EQ(readFile(path("qv_trace.x.1.txt")), "written");
    expectUntouched(path("qv_trace.x.txt"));
}

TEST_P(OccupiedNameTest, WhenEveryNameIsOccupiedNoFileIsMade) {
    const std::vector<std::string> names = allNames(folder.path());
    for (const std::string& name : names) {
        occupy(name);
    }
    std::ofstream stream;
    std::string problem;
    EXPECT_EQ(FileHelper::openNextOutputFile(folder.path(), "qv_trace.x.txt", stream, &problem),
              "");
    EXPECT_FALSE(stream.is_open());
    EXPECT_TRUE(stream.fail());
    EXPECT_EQ(problem, "every name for it in " + folder.path() +
                           "/ (qv_trace.x.txt, and with .1 to .99 before .txt) is in use");
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("qv_trace.x.bak"))));
}

INSTANTIATE_TEST_SUITE_P(Occupants, OccupiedNameTest,
                         ::testing::Values(OccupantCase{"DanglingLink", Occupant::DanglingLink},
                                           OccupantCase{"LinkToAFile", Occupant::LinkToAFile},
                                           OccupantCase{"LinkToAFifo", Occupant::LinkToAFifo},
                                           OccupantCase{"Fifo", Occupant::Fifo},
                                           OccupantCase{"Folder", Occupant::Folder}),
                         [](const auto& testInfo) { return std::string(testInfo.param.label); });

TEST_F(NextFileTest, AnOutputFileIsNewLockedAndTakesTheStreamOver) {
    writeFile(path("qv_log.y.txt"), "previous run");
    std::ofstream stream(path("unrelated"));
    ASSERT_TRUE(stream.is_open());
    EXPECT_EQ(FileHelper::openNextOutputFile(folder.path(), "qv_log.y.txt", stream),
              path("qv_log.y.txt"));
    EXPECT_TRUE(stream.good());
    stream << "this run";
    stream.flush();
    EXPECT_EQ(readFile(path("qv_log.y.txt")), "this run");
    EXPECT_EQ(readFile(path("qv_log.y.bak")), "previous run");
    EXPECT_EQ(permissionBits(path("qv_log.y.txt")) & 0022U, 0U);
    // Another process choosing now skips it for the first numbered name.
    EXPECT_EQ(QV::test::runInChild([&] {
                  return FileHelper::notUsedFileInDirBackupAndGet(folder.path(), "qv_log.y.txt") ==
                                 path("qv_log.y.1.txt")
                             ? 0
                             : 1;
              }),
              0);
    stream.close();
    EXPECT_EQ(readFile(path("qv_log.y.txt")), "this run");
}

TEST_F(NextFileTest, ALinkUnderTheNameIsNeverReturned) {
    // Writing through a dangling link would create its target.
    const std::string target = folder.path() + "/elsewhere/target";
    fs::create_symlink(target, path("qv_trace.x.txt"));
    EXPECT_EQ(next(), path("qv_trace.x.1.txt"));
    EXPECT_TRUE(fs::is_symlink(path("qv_trace.x.txt")));

    // A link to an existing file is not opened through either: it stays, and so does its file.
    writeFile(path("real"), "keep");
    fs::create_symlink(path("real"), path("qv_log.y.txt"));
    EXPECT_EQ(next("qv_log.y.txt"), path("qv_log.y.1.txt"));
    EXPECT_TRUE(fs::is_symlink(path("qv_log.y.txt")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("qv_log.y.bak"))));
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

// Expects `read` to report that `path` could not be read, from `function`, with `reason` (such
// as ": not a regular file") after the path.
template <typename Read>
void expectReadReport(Read read, const std::string& path, const std::string& function,
                      const std::string& reason = "") {
    try {
        read();
        ADD_FAILURE() << "no report was raised";
    } catch (const QV::QVException& error) {
        EXPECT_EQ(error.id, QV::QVErrorID::ErrFileRead);
        EXPECT_EQ(error.type, QV::ErrorType::Error);
        const std::vector<std::string> lines = QVTest::linesOf(error.what());
        ASSERT_EQ(lines.size(), 3U) << error.what();
        EXPECT_EQ(lines[0], "[ERROR]File reading failure");
        EXPECT_EQ(lines[1], "Error reading file " + path + reason);
        EXPECT_TRUE(std::regex_match(
            lines[2], std::regex(R"(qv_file_utilities\.(h|cpp): [0-9]+ \[)" + function + R"(\])")))
            << lines[2];
    }
}

const std::string kAwkwardBytes("line one\r\nline two\n\0\xff\x1a tail", 27);

// The whole-file readers, each with the function its reports name.
struct WholeFileReader {
    const char* label;
    const char* function;
    std::string (*read)(const std::string& path);
};

void PrintTo(const WholeFileReader& reader, std::ostream* out) {
    *out << reader.label;
}

class WholeFileReaderTest : public ::testing::TestWithParam<WholeFileReader> {};

TEST_P(WholeFileReaderTest, ReturnsEveryByteUnchanged) {
    TempFolder folder;
    writeFile(folder.path() + "/file", kAwkwardBytes);
    writeFile(folder.path() + "/empty", "");
    EXPECT_EQ(GetParam().read(folder.path() + "/file"), kAwkwardBytes);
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
    DanglingLink,
    OverLimit,
    AtLimit,
    LinkToAFile
};

struct PlantedCase {
    const char* label;
    Planted planted;
    FileHelper::ReadOutcome outcome;
    const char* reason;  // after the path in the report; null when the file is read
};

void PrintTo(const PlantedCase& testCase, std::ostream* out) {
    *out << testCase.label;
}

constexpr size_t kSmallLimit = 64;

class PlantedFileTest : public ::testing::TestWithParam<PlantedCase> {
  protected:
    // Puts what the case names under `name()`.
    void SetUp() override {
        const std::string target = folder.path() + "/target";
        switch (GetParam().planted) {
            case Planted::Fifo:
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
    std::string expectedContent() const {
        return GetParam().planted == Planted::AtLimit ? std::string(kSmallLimit, 'x') : "linked";
    }
    TempFolder folder;
};

// A FIFO or /dev/zero would hang or grow without end here before; each case must end at once.
TEST_P(PlantedFileTest, ReadRegularFileTellsWhatItFound) {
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
    const std::string reason = GetParam().reason == nullptr ? "" : GetParam().reason;
    if (GetParam().reason == nullptr || reason.empty()) {
        EXPECT_NO_THROW(FileHelper::refuseIrregularFile(name(), kSmallLimit));
        return;
    }
    expectReadReport([&] { FileHelper::refuseIrregularFile(name(), kSmallLimit); }, name(),
                     "QV::FileHelper::refuseIrregularFile", reason);
}

using Outcome = FileHelper::ReadOutcome;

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
    EXPECT_EQ(FileHelper::modelFileMaxBytes, size_t{2} << 30);
}

TEST(FileReadLimitTest, DefaultLimitsApplyToManifestsAndModelFiles) {
    // Sparse files: their size is what counts, nothing is read to find it.
    TempFolder folder;
    const std::string manifest = folder.path() + "/manifest.json";
    const std::string model = folder.path() + "/model.axsim";
    writeFile(manifest, "");
    writeFile(model, "");
    ASSERT_EQ(::truncate(manifest.c_str(), static_cast<off_t>(FileHelper::manifestMaxBytes + 1)),
              0);
    ASSERT_EQ(::truncate(model.c_str(), static_cast<off_t>(FileHelper::modelFileMaxBytes + 1)), 0);
    expectReadReport([&] { (void)FileHelper::file2string(manifest); }, manifest,
                     "QV::FileHelper::file2string", ": larger than 4194304 bytes");
    expectReadReport([&] { (void)FileHelper::file2vector<uint8_t>(model); }, model,
                     "QV::FileHelper::file2vector", ": larger than 2147483648 bytes");
    expectReadReport([&] { FileHelper::refuseIrregularFile(model, FileHelper::modelFileMaxBytes); },
                     model, "QV::FileHelper::refuseIrregularFile",
                     ": larger than 2147483648 bytes");

    ASSERT_EQ(::truncate(manifest.c_str(), static_cast<off_t>(FileHelper::manifestMaxBytes)), 0);
    EXPECT_EQ(FileHelper::file2string(manifest).size(), FileHelper::manifestMaxBytes);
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
