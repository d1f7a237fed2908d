// Tests of the log file. The logger is a process-wide singleton that opens its file once, so each
// scenario runs in a forked child that starts with an untouched logger; this process never logs.
#include "qv_file_logger.h"

#include "qv_error_handling.h"
#include "qv_file_utilities.h"
#include "qv_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using QV::FileLogger;
using QV::test::ChildProcess;
using QV::test::readFile;
using QV::test::runInChild;
using QV::test::ScopedEnv;
using QV::test::TempFolder;

// The first line and the dashes line of every log.
const std::string kHeaderPattern =
    R"(Started: [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n -{40}\n)";

// The log's content without its two header lines, or no value when the header is not there.
std::optional<std::string> entriesOf(const std::optional<std::string>& log) {
    std::smatch header;
    if (!log || !std::regex_search(*log, header, std::regex("^" + kHeaderPattern))) {
        return std::nullopt;
    }
    return log->substr(static_cast<size_t>(header.length(0)));
}

// Each test gets its own HOME, which the children inherit.
class FileLoggerTest : public ::testing::Test {
  protected:
    std::string traceFolder() const { return home.path() + "/.local/share/Quorvex/traces/"; }

    // The log file of this test program, with `suffix` (".1" and so on) before ".txt".
    std::string logFile(const std::string& suffix = "",
                        const std::string& extension = ".txt") const {
        std::string stem;
        QV::FileHelper::module_path(nullptr, &stem, false);
        return traceFolder() + "qv_log." + stem + suffix + extension;
    }

    std::optional<std::string> entries(const std::string& suffix = "",
                                       const std::string& extension = ".txt") const {
        return entriesOf(readFile(logFile(suffix, extension)));
    }

    TempFolder home;
    ScopedEnv homeVariable{"HOME", home.path()};
};

// Logs `text` as one entry; the child's result is 0 when `_log` answered true.
int logInChild(const std::string& text) {
    return runInChild(
        [&] { return FileLogger::get_FileLogger()->_log("%s", text.c_str()) ? 0 : 1; });
}

TEST_F(FileLoggerTest, TheLogIsNamedAfterTheProgramInTheTraceFolder) {
    EXPECT_EQ(logFile(), traceFolder() + "qv_log.test_qv_file_logger.txt");
}

TEST_F(FileLoggerTest, AProcessThatLogsNothingCreatesNoLogFile) {
    EXPECT_EQ(runInChild([] { return FileLogger::get_FileLogger() != nullptr ? 0 : 1; }), 0);
    EXPECT_FALSE(fs::exists(traceFolder()));
    EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST_F(FileLoggerTest, StartsWithTheDateLineAndWritesEntriesVerbatim) {
    EXPECT_EQ(runInChild([] {
                  FileLogger* logger = FileLogger::get_FileLogger();
                  const bool first = logger->_log("entry %d of %s", 1, "two");
                  const bool second = logger->_log("%s", "no newline added\n");
                  return first && second ? 0 : 1;
              }),
              0);
    const std::optional<std::string> log = readFile(logFile());
    ASSERT_TRUE(log.has_value());
    EXPECT_TRUE(
        std::regex_match(*log, std::regex(kHeaderPattern + "entry 1 of twono newline added\n")))
        << *log;
}

struct LengthCase {
    size_t length;
    size_t written;
};

void PrintTo(const LengthCase& testCase, std::ostream* out) {
    *out << testCase.length << " characters write " << testCase.written;
}

class EntryLengthTest : public FileLoggerTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(EntryLengthTest, EntriesAreCutTo2047Characters) {
    std::string text;
    for (size_t i = 0; i < GetParam().length; ++i) {
        text += static_cast<char>('a' + static_cast<char>(i % 26));
    }
    EXPECT_EQ(logInChild(text), 0);
    EXPECT_EQ(entries(), text.substr(0, GetParam().written));
}

INSTANTIATE_TEST_SUITE_P(Lengths, EntryLengthTest,
                         ::testing::Values(LengthCase{1, 1}, LengthCase{2047, 2047},
                                           LengthCase{2048, 2047}, LengthCase{3000, 2047}));

TEST_F(FileLoggerTest, AnEmptyTextWritesNothingAndAnswersFalse) {
    EXPECT_EQ(runInChild([] {
                  FileLogger* logger = FileLogger::get_FileLogger();
                  const bool empty = logger->_log("%s", "");
                  const bool next = logger->_log("%s", "next");
                  return !empty && next ? 0 : 1;
              }),
              0);
    EXPECT_EQ(entries(), "next");
}

TEST_F(FileLoggerTest, AFormattingFailureWritesNothingAndAnswersFalse) {
    EXPECT_EQ(runInChild([] {
                  FileLogger* logger = FileLogger::get_FileLogger();
                  // A lone surrogate has no multibyte form in the C locale.
                  const wchar_t unconvertible[] = {static_cast<wchar_t>(0xD800), 0};
                  const bool failed = logger->_log("before %ls after", unconvertible);
                  return !failed ? 0 : 1;
              }),
              0);
    EXPECT_EQ(entries(), "");
}

TEST_F(FileLoggerTest, ARestartKeepsTheEarlierLogAsTheBackup) {
    EXPECT_EQ(logInChild("first run\n"), 0);
    EXPECT_EQ(logInChild("second run\n"), 0);
    EXPECT_EQ(entries(), "second run\n");
    EXPECT_EQ(entries("", ".bak"), "first run\n");

    EXPECT_EQ(logInChild("third run\n"), 0);
    EXPECT_EQ(entries(), "third run\n");
    EXPECT_EQ(entries("", ".bak"), "second run\n");
}

TEST_F(FileLoggerTest, ASecondProcessWritesUnderTheFirstNumberedName) {
    ChildProcess first([] { return FileLogger::get_FileLogger()->_log("%s", "first\n") ? 0 : 1; });
    ASSERT_EQ(first.result(), 0);
    EXPECT_EQ(logInChild("second\n"), 0);
    EXPECT_EQ(first.finish(), 0);

    EXPECT_EQ(entries(), "first\n");
    EXPECT_EQ(entries(".1"), "second\n");
    EXPECT_FALSE(fs::exists(logFile("", ".bak")));
}

TEST_F(FileLoggerTest, ClearStartsANewLogAndBacksUpTheCurrentOne) {
    EXPECT_EQ(runInChild([] {
                  FileLogger* logger = FileLogger::get_FileLogger();
                  const bool one = logger->_log("%s", "one");
                  const bool cleared = logger->clear();
                  const bool two = logger->_log("%s", "two");
                  return one && cleared && two ? 0 : 1;
              }),
              0);
    EXPECT_EQ(entries(), "two");
    EXPECT_EQ(entries("", ".bak"), "one");
}

TEST_F(FileLoggerTest, AFailedFirstOpenDropsEntriesUntilClear) {
    // Every candidate name is a folder whose backup name is a non-empty folder: nothing can be
    // moved aside, and the name finally chosen cannot be opened for writing.
    fs::create_directories(traceFolder());
    std::string stem;
    QV::FileHelper::module_path(nullptr, &stem, false);
    for (int i = 0; i < 100; ++i) {
        const std::string base =
            traceFolder() + "qv_log." + stem + (i == 0 ? "" : "." + std::to_string(i));
        fs::create_directories(base + ".txt");
        fs::create_directories(base + ".bak/occupied");
    }
    EXPECT_EQ(runInChild([&] {
                  FileLogger* logger = FileLogger::get_FileLogger();
                  if (logger->_log("%s", "dropped")) {
                      return 1;
                  }
                  fs::remove_all(traceFolder());
                  if (logger->_log("%s", "dropped too")) {
                      return 2;  // a second open was attempted
                  }
                  if (fs::exists(traceFolder())) {
                      return 3;
                  }
                  if (!logger->clear()) {
                      return 4;
                  }
                  return logger->_log("%s", "kept") ? 0 : 5;
              }),
              0);
    EXPECT_EQ(entries(), "kept");
}

TEST_F(FileLoggerTest, ATraceFolderThatCannotBeCreatedRaisesTheFileSystemError) {
    QV::test::writeFile(home.path() + "/.local", "a file where a folder belongs");
    EXPECT_EQ(runInChild([] {
                  try {
                      FileLogger::get_FileLogger()->_log("%s", "entry");
                  } catch (const fs::filesystem_error&) {
                      return 0;
                  }
                  return 1;
              }),
              0);
}

// A data folder that cannot be made must not hide the failure being reported: the report still
// leaves as its own QVException, stored in the collection, with nothing logged.
TEST_F(FileLoggerTest, AnErrorReportStillRaisesItsOwnExceptionWhenTheFolderCannotBeMade) {
    QV::test::writeFile(home.path() + "/.local", "a file where a folder belongs");
    EXPECT_EQ(runInChild([] {
                  try {
                      QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrFileWrite, "no log");
                  } catch (const QV::QVException& error) {
                      if (error.id != QV::QVErrorID::ErrFileWrite) {
                          return 3;
                      }
                      QV::ErrorHandling::ErrorCollection* collection =
                          QV::ErrorHandling::get_error_collection();
                      std::lock_guard<std::mutex> guard(collection->mutex);
                      return collection->records.size() == 1 ? 0 : 2;
                  } catch (const std::exception&) {
                      return 1;
                  }
              }),
              0);
}

TEST_F(FileLoggerTest, AnErrorReportIsLoggedWithItsTimeStamp) {
    EXPECT_EQ(runInChild([] {
                  try {
                      QV::ErrorHandling::errorAdd("/src/reader", "42", "int Reader::open()",
                                                  QV::ErrorType::Error, QV::QVErrorID::ErrFileRead,
                                                  "cannot read", std::string());
                  } catch (const QV::QVException&) {
                      return 0;
                  }
              }),
              0);
    const std::optional<std::string> logged = entries();
    ASSERT_TRUE(logged.has_value());
    EXPECT_TRUE(std::regex_match(
        *logged,
        std::regex(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}\n)"
                   R"(\[ERROR\]File reading failure\ncannot read\nreader: 42 \[Reader::open\]\n)")))
        << *logged;
}

// An error report whose log cannot be written still leaves as its own QVException; the child's
// result is 0 for that, with `logged` telling whether the logger took the entry.
int reportInChild() {
    try {
        QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrFileWrite, "reported");
    } catch (const QV::QVException& error) {
        return error.id == QV::QVErrorID::ErrFileWrite ? 0 : 2;
    } catch (...) {
        return 1;
    }
}

TEST_F(FileLoggerTest, WhenEveryNameIsInUseNothingIsTruncatedAndTheProcessSaysSoOnce) {
    // Before, the plain name was opened anyway: the other process's log was truncated.
    fs::create_directories(traceFolder());
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) {
        names.push_back(logFile(i == 0 ? "" : "." + std::to_string(i)));
        QV::test::writeFile(names.back(), "held " + std::to_string(i));
    }
    const QV::test::LockHolder holder(names);
    const QV::test::ChildRun run = QV::test::runInChildCapturingStderr([] {
        const int first = reportInChild();
        const int second = reportInChild();
        const bool logged = FileLogger::get_FileLogger()->_log("%s", "entry");
        return first == 0 && second == 0 && !logged ? 0 : 1;
    });
    EXPECT_EQ(run.result, 0);
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(readFile(names[i]), "held " + std::to_string(i));
    }
    EXPECT_EQ(QV::test::occurrences(run.standardError, "Quorvex plug-in: no log file is written: "),
              1u)
        << run.standardError;
    EXPECT_NE(run.standardError.find(" is in use\n"), std::string::npos) << run.standardError;
    // No log under any other name either (the report's trace line has a file of its own).
    size_t logs = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(traceFolder())) {
        logs += entry.path().filename().string().rfind("qv_log.", 0) == 0 ? 1u : 0u;
    }
    EXPECT_EQ(logs, 100u);
}

TEST_F(FileLoggerTest, ADanglingLinkAtTheLogNameIsNotFollowed) {
    // Before, opening the log created the link's target, owned by whoever ran the host.
    fs::create_directories(traceFolder());
    const std::string target = home.path() + "/created-through-the-link";
    fs::create_symlink(target, logFile());
    EXPECT_EQ(logInChild("entry"), 0);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(logFile()));
    EXPECT_EQ(entries(".1"), "entry");

    // With every numbered name held by other processes, the link is still not written through.
    std::vector<std::string> numbered;
    for (int i = 1; i < 100; ++i) {
        numbered.push_back(logFile("." + std::to_string(i)));
        QV::test::writeFile(numbered.back(), "held");
    }
    const QV::test::LockHolder holder(numbered);
    EXPECT_EQ(logInChild("lost"), 1);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(logFile()));
}

TEST_F(FileLoggerTest, ADataFolderOthersMayWriteGetsNoLogAndReportsStillRaise) {
    const std::string data = home.path() + "/.local/share/Quorvex";
    fs::create_directories(data);
    ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
    const QV::test::ChildRun run =
        QV::test::runInChildCapturingStderr([] { return reportInChild() + reportInChild(); });
    EXPECT_EQ(run.result, 0);
    EXPECT_TRUE(fs::is_empty(data));
    EXPECT_EQ(run.standardError, "Quorvex plug-in: no log or trace files are written: " + data +
                                     " can be written by other users (mode 0777)\n");
}

}  // namespace
