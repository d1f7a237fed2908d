// Tests of the per-user data folder: where it is, the modes of the folders it and the output-file
// choice make, and the folders it refuses to use.
#include "qv_file_utilities.h"

#include "qv_test_support.h"

#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace fs = std::filesystem;

namespace {

// What the account database answers while a test overrides it; see getpwuid_r below.
struct AccountOverride {
    // While false, lookups go to the C library and the other two fields are ignored.
    bool active = false;
    bool found = false;
    std::string home;
};

// A local static is built on first use, so a lookup made while other globals are still being
// initialised finds a valid, inactive state.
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
        // RTLD_NEXT finds the definition that comes after this program's own in the search order.
        // Calling getpwuid_r by name would come straight back here. The address is looked up once
        // and then kept.
        static const auto next = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getpwuid_r"));
        return next(uid, entry, buffer, bufferSize, result);
    }
    *result = nullptr;
    // POSIX reports an unknown user as success with a null result, not as an error code. The
    // result was set to null above.
    if (!state.found) {
        return 0;
    }
    // The one added is for the terminating zero: a home of 15 characters needs a buffer of 16
    // bytes. ERANGE tells the caller that its buffer is too small.
    if (state.home.size() + 1 > bufferSize) {
        return ERANGE;
    }
    // The text must live in the caller's buffer, since pw_dir points into it and is read after
    // this function returns.
    std::memcpy(buffer, state.home.c_str(), state.home.size() + 1);
    *entry = passwd{};
    // Only the user id and the home folder are filled in. The name, shell and other pointers stay
    // null from the reset above, so code under test that reads them needs more set here.
    entry->pw_uid = uid;
    entry->pw_dir = buffer;
    *result = entry;
    return 0;
}

namespace {

using QV::FileHelper;
using QV::test::permissionBits;
using QV::test::ScopedEnv;
using QV::test::ScopedUmask;
using QV::test::TempFolder;
using QV::test::writeFile;

// Overrides the account answer for a scope. The state is one object for the whole process, so use
// one at a time: the destructor returns to the inactive default, not to an override that was there
// before.
class ScopedAccount {
  public:
    ScopedAccount(bool found, std::string home) {
        accountOverride() = AccountOverride{true, found, std::move(home)};
    }
    ~ScopedAccount() { accountOverride() = AccountOverride{}; }
    // A copy would switch the override off when it was destroyed, while the first object was still
    // in use.
    ScopedAccount(const ScopedAccount&) = delete;
    ScopedAccount& operator=(const ScopedAccount&) = delete;
};

enum class Home {
    Set,
    SetWithSlash,
    // An empty HOME still counts as set, so it leads to the temporary folder without asking for
    // the account.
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
    // TMPDIR is set in every case, so a wrong fallback lands in a folder of this test and shows as
    // a wrong path.
    const ScopedEnv tmpdir("TMPDIR", temporary.path());
    // The overrides are chosen in the switch but must last until the end of the test, hence
    // optionals declared outside it and filled in place.
    std::optional<ScopedEnv> homeVariable;
    std::optional<ScopedAccount> account;
    switch (testCase.home) {
        case Home::Set:
            homeVariable.emplace("HOME", home.path());
            break;
        case Home::SetWithSlash:
            // The two extra slashes must not reach the answer: the expected path has a single
            // slash before .local.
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
            // The account exists but its home is empty. This must fall through to the temporary
            // folder instead of giving a path that starts at the root.
            account.emplace(true, "");
            break;
        case Home::UnsetNoAccount:
            homeVariable.emplace("HOME", std::nullopt);
            account.emplace(false, "");
            break;
    }

    const std::string folder = FileHelper::appdata_qv_dir();
    // The .local/share part belongs only to the home variant; below the temporary folder the data
    // folder comes directly.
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

// The parameter is the umask in force while the folders are made.
class FolderModeTest : public ::testing::TestWithParam<mode_t> {};

TEST_P(FolderModeTest, EachFolderTheDataFolderCreatesIs0755WhateverTheUmask) {
    TempFolder root;
    const std::string home = root.path() + "/home";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    const ScopedEnv homeVariable("HOME", home);
    // Set after the home folder is made, so the mask acts only on what the helper creates. A plain
    // mkdir with 0777 would give 0777 under mask 0, and one with 0755 would give 0700 under mask
    // 077. One fixed result under all three masks needs the mode set explicitly.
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

    // The folder is new, so no file has this name yet and it comes back unchanged. Both levels, a
    // and b, are made by the call.
    EXPECT_EQ(FileHelper::notUsedFileInDirBackupAndGet(folder, "qv_trace.x.txt"),
              folder + "/qv_trace.x.txt");
    EXPECT_EQ(permissionBits(root.path() + "/a"), 0755U);
    EXPECT_EQ(permissionBits(folder), 0755U);
}

INSTANTIATE_TEST_SUITE_P(Umasks, FolderModeTest,
                         ::testing::Values(mode_t{0}, mode_t{022}, mode_t{077}),
                         [](const auto& testInfo) {
                             // "Umask", three octal digits and the terminating zero take 9 of the
                             // 16 bytes; mask 022 gives "Umask022".
                             char name[16];
                             std::snprintf(name, sizeof(name), "Umask%03o", testInfo.param);
                             return std::string(name);
                         });

TEST(ExistingFolderTest, FoldersThatExistKeepTheirMode) {
    TempFolder home;
    const ScopedEnv homeVariable("HOME", home.path());
    // With an empty mask, the 0755 expected below can only come from the helper, not from bits the
    // umask took away.
    const ScopedUmask mask(0);
    ASSERT_EQ(::mkdir((home.path() + "/.local").c_str(), 0700), 0);
    const std::string folder = FileHelper::appdata_qv_dir();
    EXPECT_EQ(permissionBits(home.path() + "/.local"), 0700U);
    EXPECT_EQ(permissionBits(home.path() + "/.local/share"), 0755U);

    // 0711 is neither the helper's own mode nor writable by others, so the second call must accept
    // the folder and any reset to 0755 would show.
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
        // The result tells the endings apart: 0 for the file system error, 1 when the call
        // returns, and 100 from ChildProcess for an exception of another type.
        try {
            (void)FileHelper::appdata_qv_dir();
        } catch (const fs::filesystem_error&) {
            return 0;
        }
        return 1;
    });
    EXPECT_EQ(run.result, 0);
    // The message names .local, the level that stopped the work, and not the data folder that was
    // asked for.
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
    // True only for the case where the data folder passes and its traces folder does not; the
    // second test below takes its expected answer from it.
    bool dataFolderUsable;  // only the trace folder below it is refused
    const char* refused;    // the refused level, below the base folder
    // Starts with a space because it is joined directly to the path.
    const char* problem;    // after the refused level's path
};

void PrintTo(const RefusedCase& testCase, std::ostream* out) {
    *out << testCase.label;
}

// The number is repeated as text in the table's "belongs to user 65534"; keep the two equal.
constexpr uid_t kNobody = 65534;

class RefusedDataFolderTest : public ::testing::TestWithParam<RefusedCase> {
  protected:
    void SetUp() override {
        // Giving a folder to another user needs root. A skip in SetUp also keeps the test body
        // from running.
        if (GetParam().rootOnly && ::geteuid() != 0) {
            GTEST_SKIP() << "only root can make a folder of another user";
        }
        const std::string data = home.path() + "/.local/share/Quorvex";
        const std::string elsewhere = home.path() + "/elsewhere";
        // The target of the planted links. It exists in every case, so the test can check that
        // nothing was written through a link.
        fs::create_directories(elsewhere);
        switch (GetParam().planted) {
            case Refused::QuorvexWritableByAll:
                fs::create_directories(data);
                // The mode given to a new folder is cut by the umask, so the write bits for others
                // need a chmod of their own.
                ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
                break;
            case Refused::ShareWritableByGroup:
                fs::create_directories(home.path() + "/.local/share");
                // The fault is one level above the data folder, which doesn't exist yet: the
                // parents are checked as well, and nothing may be created below a refused one.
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
                // The link itself still belongs to the user and only its target does not. The
                // expected reason is the link, so that is what must be reported even when the
                // owner is wrong too.
                ASSERT_EQ(::chown(elsewhere.c_str(), kNobody, kNobody), 0);
                fs::create_directory_symlink(elsewhere, data);
                break;
            case Refused::TemporaryQuorvexWritableByAll:
                // Ends the HOME override made with the fixture and starts one with an empty value,
                // which sends the helper to the temporary folder.
                homeVariable.emplace("HOME", "");
                fs::create_directory(temporary.path() + "/Quorvex");
                ASSERT_EQ(::chmod((temporary.path() + "/Quorvex").c_str(), 0777), 0);
                break;
        }
    }
    // The folder that the case's refused path is relative to.
    std::string base() const {
        return GetParam().planted == Refused::TemporaryQuorvexWritableByAll ? temporary.path()
                                                                            : home.path();
    }
    TempFolder home;
    TempFolder temporary;
    // The order of these members matters: the folders must exist before the overrides read their
    // paths, and the overrides end before the folders are destroyed.
    ScopedEnv tmpdir{"TMPDIR", temporary.path()};
    std::optional<ScopedEnv> homeVariable{std::in_place, "HOME", home.path()};
};

// Each call is refused and nothing is made inside; the reason is said once per process.
TEST_P(RefusedDataFolderTest, IsRefusedAndSaidOnce) {
    const QV::test::ChildRun run = QV::test::runInChildCapturingStderr([] {
        // Only two refusals with the right error give 2. A call that succeeds adds nothing, and
        // one that fails with another error adds 100, so one right and one wrong refusal give 101.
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
    // The whole output is compared, so a second message from the second call would fail the test.
    // The child keeps messages said earlier in the test process out of it.
    EXPECT_EQ(run.standardError, "Quorvex plug-in: no log or trace files are written: " + refused +
                                     GetParam().problem + "\n");
    std::error_code error;
    // With an error code passed, a folder that can't be read gives false, which fails the check
    // instead of throwing.
    EXPECT_TRUE(fs::is_empty(home.path() + "/elsewhere", error));
    // symlink_status looks at the name itself, so a planted link is not followed and is left to
    // the check above. For a real folder such as .local/share, being empty shows that Quorvex was
    // not created in it.
    if (fs::is_directory(fs::symlink_status(refused))) {
        EXPECT_TRUE(fs::is_empty(refused)) << refused;
    }
}

TEST_P(RefusedDataFolderTest, TheDataFolderItselfIsRefusedTooUnlessOnlyTracesIsAtFault) {
    const int result = QV::test::runInChild([] {
        try {
            // 2 marks an empty answer, so a call that returns without a path isn't taken for a
            // usable folder. A refusal gives 0.
            return FileHelper::appdata_qv_dir().empty() ? 2 : 1;
        } catch (const fs::filesystem_error&) {
            return 0;
        }
    });
    EXPECT_EQ(result, GetParam().dataFolderUsable ? 1 : 0);
}

// After the planted case come rootOnly and dataFolderUsable, in that order. The text "not to user
// 0" holds because its row is rootOnly and so runs only as root.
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
    // With mask 0, a folder made with 0777 would stay writable by all, and the next call would
    // refuse it. The second call below shows that the helper accepts the folder it made itself.
    EXPECT_EQ(permissionBits(home.path() + "/.local/share/Quorvex/traces"), 0755U);
    EXPECT_EQ(FileHelper::traces_dir(), home.path() + "/.local/share/Quorvex/traces/");
}

}  // namespace
