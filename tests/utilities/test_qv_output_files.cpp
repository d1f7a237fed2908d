// Tests of the output files: the choice of the next name with its backup, what may occupy a
// name, the exclusive creation and the lock on an output stream.
#include "qv_file_utilities.h"

#include "qv_test_support.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using QV::FileHelper;
using QV::test::LockHolder;
using QV::test::permissionBits;
using QV::test::readFile;
using QV::test::TempFolder;
using QV::test::writeFile;

class NextFileTest : public ::testing::Test {
  protected:
    std::string path(const std::string& name) const { return folder.path() + "/" + name; }
    // Calling this can change the folder: an unlocked regular file under the name is renamed to
    // its backup. The file for the returned path is not created, so a second call without a write
    // in between gets the same name again.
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
    // The doubled slash after the folder is folded, so the result compares equal to the plainly
    // joined path.
    EXPECT_EQ(FileHelper::notUsedFileInDirBackupAndGet(folder.path() + "//", "qv_trace.x.txt"),
              path("qv_trace.x.txt"));
}

TEST_F(NextFileTest, AnUnlockedFileBecomesTheBackupReplacingTheOlderOne) {
    writeFile(path("qv_trace.x.txt"), "previous run");
    // Only one earlier generation is kept: the rename replaces this file, and its text is gone
    // afterwards.
    writeFile(path("qv_trace.x.bak"), "older run");
    EXPECT_EQ(next(), path("qv_trace.x.txt"));
    EXPECT_FALSE(fs::exists(path("qv_trace.x.txt")));
    EXPECT_EQ(readFile(path("qv_trace.x.bak")), "previous run");
}

TEST_F(NextFileTest, AFileLockedByAnotherProcessIsSkippedForTheFirstNumberedName) {
    writeFile(path("qv_trace.x.txt"), "in use");
    // The holder is a named variable so that it lives until the end of the test; a temporary would
    // be destroyed before `next()` runs.
    const LockHolder holder({path("qv_trace.x.txt")});
    EXPECT_EQ(next(), path("qv_trace.x.1.txt"));
    EXPECT_EQ(readFile(path("qv_trace.x.txt")), "in use");
    EXPECT_FALSE(fs::exists(path("qv_trace.x.bak")));
}

// The backup name is derived from the numbered name, qv_trace.x.1.txt giving qv_trace.x.1.bak. Two
// processes that use different numbers therefore do not overwrite each other's backups.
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
    // Index 0 stands for the plain name and 1 to 99 for the numbered ones, so the last entry is
    // qv_trace.x.99.txt.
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
        // Each file holds its own index, so a truncated file or one renamed over another shows up
        // in the comparison below.
        writeFile(names[i], std::to_string(i));
    }
    const LockHolder holder(names);
    // The empty string is the answer for "no name left"; callers have to check for it before
    // opening anything.
    EXPECT_EQ(next(), "");
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(readFile(names[i]), std::to_string(i));
    }
    // Exactly the 100 files made above remain, which rules out both a backup and a further
    // numbered name.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 100);
}

// What can occupy a name besides a regular file; none of it is opened through or moved aside.
enum class Occupant { DanglingLink, LinkToAFile, LinkToAFifo, Fifo, Folder };

struct OccupantCase {
    const char* label;
    Occupant occupant;
};

// `NextFileTest` already derives from `::testing::Test`, so only the parameter interface is added;
// `TestWithParam` would bring in that base a second time. A test calls `occupy` first, then the
// helper under test, then checks what the occupant has become.
class OccupiedNameTest : public NextFileTest, public ::testing::WithParamInterface<OccupantCase> {
  protected:
    // Puts the occupant under `name`; links point to the one target in the folder "elsewhere".
    void occupy(const std::string& name) const {
        const std::string elsewhere = folder.path() + "/elsewhere";
        const std::string target = elsewhere + "/target";
        fs::create_directories(elsewhere);
        // `occupy` may run for 100 names that share one target, so the target is made by the first
        // call only; a second `mkfifo` on the same path would fail. `symlink_status` looks at the
        // path itself without following a link.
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
                    // A failed `ASSERT_EQ` returns from `occupy` only, and the calling test goes
                    // on. The macro also needs the enclosing function to return void.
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
        // The status of the entry itself is needed here: `fs::status` would follow the link and
        // report a link to a FIFO as a FIFO, and a dangling link as not found.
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
                // Only the link is checked, not its target's content, because opening a FIFO for
                // reading blocks while it has no writer.
                EXPECT_TRUE(fs::is_symlink(status));
                break;
            case Occupant::Fifo:
                EXPECT_TRUE(fs::is_fifo(status));
                break;
            case Occupant::Folder:
                EXPECT_TRUE(fs::is_directory(status));
                break;
        }
        // This looks at the backup of the plain name, whatever `name` was passed. Not following
        // links matters: a dangling link moved to the backup name would not exist for a check that
        // follows it.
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
    // Closing writes out the buffered text; before that the file could still read as empty.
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
    // The last argument is optional and receives the reason when no file could be opened; the
    // empty result alone does not give one.
    EXPECT_EQ(FileHelper::openNextOutputFile(folder.path(), "qv_trace.x.txt", stream, &problem),
              "");
    EXPECT_FALSE(stream.is_open());
    // The fail state makes later output to the stream do nothing, so a caller that ignores the
    // empty result writes nowhere.
    EXPECT_TRUE(stream.fail());
    EXPECT_EQ(problem, "every name for it in " + folder.path() +
                           "/ (qv_trace.x.txt, and with .1 to .99 before .txt) is in use");
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("qv_trace.x.bak"))));
}

// The label becomes the last part of the test's name, so it must be unique in this list and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Occupants, OccupiedNameTest,
                         ::testing::Values(OccupantCase{"DanglingLink", Occupant::DanglingLink},
                                           OccupantCase{"LinkToAFile", Occupant::LinkToAFile},
                                           OccupantCase{"LinkToAFifo", Occupant::LinkToAFifo},
                                           OccupantCase{"Fifo", Occupant::Fifo},
                                           OccupantCase{"Folder", Occupant::Folder}),
                         [](const auto& testInfo) { return std::string(testInfo.param.label); });

TEST_F(NextFileTest, AnOutputFileIsNewLockedAndTakesTheStreamOver) {
    writeFile(path("qv_log.y.txt"), "previous run");
    // The stream starts out open on another file. Calling `open` on an open `std::ofstream` fails
    // and sets the fail bit, so the helper has to detach it first; the checks for a good stream
    // and for the text in the new file depend on that.
    std::ofstream stream(path("unrelated"));
    ASSERT_TRUE(stream.is_open());
    EXPECT_EQ(FileHelper::openNextOutputFile(folder.path(), "qv_log.y.txt", stream),
              path("qv_log.y.txt"));
    EXPECT_TRUE(stream.good());
    stream << "this run";
    // The stream is flushed and not closed, because it has to stay open for the lock to be seen by
    // the child process below.
    stream.flush();
    EXPECT_EQ(readFile(path("qv_log.y.txt")), "this run");
    EXPECT_EQ(readFile(path("qv_log.y.bak")), "previous run");
    // The mask 0022 picks the write bits of the group and of others: mode 0644 gives 0 and passes,
    // while 0664 gives 0020 and fails.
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
    // Renaming a link moves the link and not its file, so a link moved aside would appear under
    // this name.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("qv_log.y.bak"))));
    EXPECT_EQ(readFile(path("real")), "keep");
}

TEST_F(NextFileTest, AFailedRenameMovesOnToTheNextName) {
    writeFile(path("qv_trace.x.txt"), "cannot be backed up");
    // A file cannot be renamed over a folder, so the backup fails although qv_trace.x.txt is not
    // locked. The name then counts as taken, and its content is kept rather than given up for
    // truncation.
    fs::create_directory(path("qv_trace.x.bak"));
    writeFile(path("qv_trace.x.bak/occupant"), "");
    EXPECT_EQ(next(), path("qv_trace.x.1.txt"));
    EXPECT_EQ(readFile(path("qv_trace.x.txt")), "cannot be backed up");
}

TEST_F(NextFileTest, ANameWithoutExtensionGetsTheBackupExtension) {
    writeFile(path("journal"), "old");
    // With no extension to replace, ".bak" is appended: journal becomes journal.bak, whereas
    // qv_trace.x.txt becomes qv_trace.x.bak.
    EXPECT_EQ(next("journal"), path("journal"));
    EXPECT_EQ(readFile(path("journal.bak")), "old");
}

TEST_F(NextFileTest, AFolderThatCannotBeCreatedRaisesTheFileSystemError) {
    writeFile(path("plain"), "");
    // "plain" is a regular file, so no folder can be made below it. This failure raises, unlike
    // running out of names, which gives an empty string.
    EXPECT_THROW(FileHelper::notUsedFileInDirBackupAndGet(path("plain/sub"), "a.txt"),
                 fs::filesystem_error);
}

TEST(LockFileStreamTest, LocksTheFileAndKeepsTheStreamUsable) {
    TempFolder folder;
    const std::string path = folder.path() + "/qv_log.x.txt";
    std::ofstream stream(path, std::ios::out | std::ios::trunc);
    // This text may still sit in the stream's buffer when the lock is taken. Locking must neither
    // drop it nor move the write position, or "before after" would not come out whole.
    stream << "before ";
    FileHelper::lockFileStreamUnderlyingFileHandle(stream);
    stream << "after";
    stream.flush();
    EXPECT_TRUE(stream.good());
    EXPECT_EQ(readFile(path), "before after");

    // flock belongs to the open file, so a second opening conflicts even within one process.
    const int other = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    // `LOCK_NB` makes the conflict return at once; without it the call would wait for a lock that
    // this same thread holds.
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    // The error code tells a lock conflict from other failures, such as a bad descriptor.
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
    // The lock lasts as long as the open file, so closing the stream frees it and the same
    // descriptor now succeeds. A child forked while the stream is open shares that open file, and
    // the lock would last until its copy is closed too.
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
}

TEST(LockFileStreamTest, AClosedStreamIsLeftAlone) {
    std::ofstream stream;
    // A stream that was never opened has no file to lock, so the call must return without raising
    // and without opening one.
    FileHelper::lockFileStreamUnderlyingFileHandle(stream);
    EXPECT_FALSE(stream.is_open());
}

}  // namespace
