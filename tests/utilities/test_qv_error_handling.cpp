// Tests of error reporting: identifier texts, location texts, the composed report, what the
// collection keeps, the raised exception and the log entry of each report.
#include "qv_error_handling.h"

#include "qv_file_utilities.h"
#include "qv_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <mutex>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

using QV::ErrorType;
using QV::QVErrorID;
using QV::QVException;
using QV::ErrorHandling::ErrorCollection;
using QV::ErrorHandling::ErrorRecord;

// The value is a plain integer rather than a QVErrorID so that the table can also list numbers
// that have no enumerator.
struct CodeTextCase {
    int32_t value;
    const char* text;
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe the parameter;
// without it a failure would show the raw bytes of the struct.
void PrintTo(const CodeTextCase& testCase, std::ostream* out) {
    *out << testCase.value << " is \"" << testCase.text << '"';
}

class CodeTextTest : public ::testing::TestWithParam<CodeTextCase> {};

// EXPECT_STREQ compares the characters, and a null pointer does not equal "", so a value without a
// text must still yield an empty string.
TEST_P(CodeTextTest, Code2strGivesTheFixedText) {
    EXPECT_STREQ(QV::ErrorHandling::code2str(static_cast<QVErrorID>(GetParam().value)),
                 GetParam().text);
}

// Both 0 and 1 read "Success". The last four cases lie outside the range 0 to 35: 36 is the first
// value past its end, and -1 and INT32_MIN check that negative values are not used as an index.
INSTANTIATE_TEST_SUITE_P(
    AllValues, CodeTextTest,
    ::testing::Values(
        CodeTextCase{0, "Success"}, CodeTextCase{1, "Success"},
        CodeTextCase{2, "Functionality is not implemented"},
        CodeTextCase{3, "Functionality is not supported"},
        CodeTextCase{4, "Subsystem is not initialized"},
        CodeTextCase{5, "Incorrect value of parameter"}, CodeTextCase{6, "Timeout detected"},
        CodeTextCase{7, "Insufficient memory"}, CodeTextCase{8, "Operation failed"},
        CodeTextCase{9, "Invalid address"}, CodeTextCase{10, "Incorrect value"},
        CodeTextCase{11, "Resource access error"}, CodeTextCase{12, "Overflow is detected"},
        CodeTextCase{13, "File not found"}, CodeTextCase{14, "Device not found"},
        CodeTextCase{15, "Null pointer passed"}, CodeTextCase{16, "Inconsistent data structure"},
        CodeTextCase{17, "Loading model failed"}, CodeTextCase{18, "File writing failure"},
        CodeTextCase{19, "File reading failure"}, CodeTextCase{20, "File operation failed"},
        CodeTextCase{21, "Parsing error"}, CodeTextCase{22, "Directory not found"},
        CodeTextCase{23, "Device access error"}, CodeTextCase{24, "Device is busy"},
        CodeTextCase{25, "Version is not supported"}, CodeTextCase{26, "Failure in compiler stage"},
        CodeTextCase{27, "Failed to satisfy user-specified constraints"},
        CodeTextCase{28, "Firmware image invalid"}, CodeTextCase{29, "Firmware load failed"},
        CodeTextCase{30, "Incorrect API usage"}, CodeTextCase{31, "USBLIB error"},
        CodeTextCase{32, "<continued>"}, CodeTextCase{33, "Execution failed"},
        CodeTextCase{34, "Simulated error (for tests)"}, CodeTextCase{35, "OS error"},
        CodeTextCase{36, ""}, CodeTextCase{-1, ""}, CodeTextCase{1000, ""},
        CodeTextCase{INT32_MIN, ""}));

// Pins the numbers themselves, because the tables here cast plain integers to these enums;
// inserting an enumerator in the middle would shift the later ones and fail here.
TEST(ErrorIdTest, EnumeratorsHaveTheirInterfaceValues) {
    EXPECT_EQ(static_cast<int32_t>(QVErrorID::ErrBadParameter), 5);
    EXPECT_EQ(static_cast<int32_t>(QVErrorID::ErrFileRead), 19);
    EXPECT_EQ(static_cast<int32_t>(QVErrorID::ErrParse), 21);
    EXPECT_EQ(static_cast<int32_t>(QVErrorID::ErrOS), 35);
    EXPECT_EQ(static_cast<int32_t>(ErrorType::Validation), 1);
    EXPECT_EQ(static_cast<int32_t>(ErrorType::Critical), 3);
}

// `label` becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
struct LocationCase {
    const char* label;
    const char* file;
    const char* line;
    const char* function;
    const char* location;
};

// The path is cut after its last slash, and the signature is reduced to the qualified name before
// its parameter list, without return type, parameters or the trailing "[with T = ...]". In "void
// Functor::operator()() const" the first pair of parentheses belongs to the name, so the expected
// result is "Functor::operator()" and not "Functor::operator". A path that ends in a slash leaves
// an empty file name, and null texts count as empty ones.
const LocationCase kLocationCases[] = {
    {"PlainSignature", "/build/src/reader", "42", "int Reader::open(const std::string&)",
     "reader: 42 [Reader::open]"},
    {"TemplateSignature", "Utilities/qv_file_utilities.h", "7",
     "static std::vector<T> QV::FileHelper::file2vector(const string&) [with T = unsigned char]",
     "qv_file_utilities.h: 7 [QV::FileHelper::file2vector]"},
    {"NoParenthesisNoBlank", "a.cpp", "1", "reader", "a.cpp: 1 [reader]"},
    {"NoParenthesisWithBlank", "a.cpp", "1", "static reader", "a.cpp: 1 [reader]"},
    {"ParenthesisWithoutBlank", "a.cpp", "1", "main()", "a.cpp: 1 [main]"},
    {"CallOperator", "a.cpp", "3", "void Functor::operator()() const",
     "a.cpp: 3 [Functor::operator()]"},
    {"FileWithoutFolder", "reader.cpp", "9", "void f()", "reader.cpp: 9 [f]"},
    {"PathEndingInSlash", "/build/src/", "5", "void f()", ": 5 [f]"},
    {"EmptyTexts", "", "", "", ":  []"},
    {"NullTexts", nullptr, nullptr, nullptr, ":  []"},
};

class LocationTest : public ::testing::TestWithParam<LocationCase> {};

TEST_P(LocationTest, Location2strReducesPathAndSignature) {
    const LocationCase& testCase = GetParam();
    EXPECT_EQ(QV::ErrorHandling::location2str(testCase.file, testCase.line, testCase.function),
              testCase.location);
}

INSTANTIATE_TEST_SUITE_P(Cases, LocationTest, ::testing::ValuesIn(kLocationCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.label); });

// Each test starts from an empty collection with highestType 0.
class ErrorReportTest : public ::testing::Test {
  protected:
    // Tests that run in one process share the collection, so records and the highest type left by
    // an earlier test would otherwise spoil the counts checked here.
    void SetUp() override {
        std::lock_guard<std::mutex> guard(collection->mutex);
        collection->records.clear();
        collection->highestType = 0;
    }

    // Reports through errorAdd and returns what it raised; fails if it raised nothing else.
    static QVException report(ErrorType type, QVErrorID id, const std::string& message,
                              const std::string& extra = std::string()) {
        try {
            // The fixed file, line and signature make each of these reports end in "reader: 42
            // [Reader::open]" and a newline, which the expected texts below spell out.
            QV::ErrorHandling::errorAdd("/build/src/reader", "42",
                                        "int Reader::open(const std::string&)", type, id, message,
                                        extra);
        } catch (const QVException& error) {
            return error;
        }
    }

    // Returns a copy taken under the lock, so the checks run on a snapshot with the mutex free
    // again. The caller must not hold the mutex, since std::mutex cannot be locked twice by one
    // thread.
    std::vector<ErrorRecord> records() {
        std::lock_guard<std::mutex> guard(collection->mutex);
        return {collection->records.begin(), collection->records.end()};
    }

    int32_t highestType() {
        std::lock_guard<std::mutex> guard(collection->mutex);
        return collection->highestType;
    }

    // Set while the fixture is being constructed, so SetUp can already use it.
    ErrorCollection* const collection = QV::ErrorHandling::get_error_collection();
};

// Kind and id are plain integers, which the test casts to the enums, so that the table can include
// kinds and ids that have no enumerator.
struct ReportCase {
    const char* label;
    int32_t type;
    int32_t id;
    const char* message;
    const char* extra;
    const char* text;
};

// A report is built from the extra text followed by "..." and a newline if there is one, the
// kind's prefix, the text of the id, the message and the location, each of the last three ending
// in a newline. Kind 2 with id 5 thus starts "[ERROR]Incorrect value of parameter". An unknown
// kind loses only the prefix, an unknown id leaves its line with the prefix alone, and an empty
// message still takes up a line.
const ReportCase kReportCases[] = {
    {"Error", 2, 5, "bad mask", "",
     "[ERROR]Incorrect value of parameter\nbad mask\nreader: 42 [Reader::open]\n"},
    {"Warning", 0, 6, "slow", "", "[WARNING]Timeout detected\nslow\nreader: 42 [Reader::open]\n"},
    {"Validation", 1, 10, "odd", "",
     "[VALIDATION]Incorrect value\nodd\nreader: 42 [Reader::open]\n"},
    {"Critical", 3, 35, "gone", "", "[CRITICAL]OS error\ngone\nreader: 42 [Reader::open]\n"},
    {"UnknownKindHasNoPrefix", 4, 8, "m", "", "Operation failed\nm\nreader: 42 [Reader::open]\n"},
    {"NegativeKindHasNoPrefix", -1, 8, "m", "", "Operation failed\nm\nreader: 42 [Reader::open]\n"},
    {"UnknownIdHasNoText", 2, 36, "m", "", "[ERROR]\nm\nreader: 42 [Reader::open]\n"},
    {"NegativeIdHasNoText", 2, -3, "m", "", "[ERROR]\nm\nreader: 42 [Reader::open]\n"},
    {"ExtraComesFirst", 2, 19, "m", "while loading",
     "while loading...\n[ERROR]File reading failure\nm\nreader: 42 [Reader::open]\n"},
    {"EmptyMessage", 2, 21, "", "", "[ERROR]Parsing error\n\nreader: 42 [Reader::open]\n"},
    {"MultiLineMessageIsKept", 2, 21, "a\nb", "",
     "[ERROR]Parsing error\na\nb\nreader: 42 [Reader::open]\n"},
};

// Takes the parameter through WithParamInterface because ErrorReportTest already derives from
// testing::Test; TestWithParam would add a second copy of that base.
class ReportTextTest : public ErrorReportTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ReportTextTest, RaisesTheComposedTextAndStoresItUnlessValidation) {
    const ReportCase& testCase = GetParam();
    const auto type = static_cast<ErrorType>(testCase.type);
    const auto id = static_cast<QVErrorID>(testCase.id);
    const QVException error = report(type, id, testCase.message, testCase.extra);

    EXPECT_EQ(error.message, testCase.text);
    EXPECT_STREQ(error.what(), testCase.text);
    EXPECT_EQ(error.id, id);
    EXPECT_EQ(error.type, type);

    const std::vector<ErrorRecord> stored = records();
    // Kind 1 alone is raised without being stored. The unknown kinds 4 and -1 take the other
    // branch and must be kept like any error.
    if (type == ErrorType::Validation) {
        EXPECT_TRUE(stored.empty());
    } else {
        ASSERT_EQ(stored.size(), 1U);
        EXPECT_EQ(stored[0].message, testCase.text);
        EXPECT_EQ(stored[0].id, id);
        EXPECT_EQ(stored[0].type, type);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReportTextTest, ::testing::ValuesIn(kReportCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.label); });

TEST_F(ErrorReportTest, EveryKindRaisesAndIsCaughtAsAStandardException) {
    for (ErrorType type :
         {ErrorType::Warning, ErrorType::Validation, ErrorType::Error, ErrorType::Critical}) {
        // Records that the handler ran; without it a macro that raised nothing would let the test
        // pass.
        bool raised = false;
        try {
            QV_ERROR_ADD(type, QVErrorID::ErrSimulated, "raised");
        } catch (const std::exception& error) {
            raised = true;
            // Searches for the middle of the text only, as the prefix changes with the kind and
            // the location with this file's lines.
            EXPECT_NE(std::string(error.what()).find("Simulated error (for tests)\nraised\n"),
                      std::string::npos);
        }
        EXPECT_TRUE(raised);
    }
}

// Warning is 0 and Validation is 1, so a validation report that was counted would show up as a
// second record and a highest type of 1.
TEST_F(ErrorReportTest, ValidationLeavesTheCollectionAndHighestTypeAlone) {
    (void)report(ErrorType::Warning, QVErrorID::ErrTimeout, "first");
    (void)report(ErrorType::Validation, QVErrorID::ErrBadValue, "not kept");
    EXPECT_EQ(records().size(), 1U);
    EXPECT_EQ(highestType(), 0);
}

// The highest type goes to 2 with the error and stays there after the warning (0), then goes to 3
// with the critical report and stays there after another error.
TEST_F(ErrorReportTest, HighestTypeOnlyRises) {
    (void)report(ErrorType::Error, QVErrorID::ErrBadValue, "e");
    (void)report(ErrorType::Warning, QVErrorID::ErrBadValue, "w");
    EXPECT_EQ(highestType(), 2);
    (void)report(ErrorType::Critical, QVErrorID::ErrBadValue, "c");
    (void)report(ErrorType::Error, QVErrorID::ErrBadValue, "e");
    EXPECT_EQ(highestType(), 3);
    // The comparison is signed: a negative kind never raises it, a large one does.
    (void)report(static_cast<ErrorType>(-5), QVErrorID::ErrBadValue, "n");
    // Compared as an unsigned number, -5 would be 4294967291 and would replace the 3.
    EXPECT_EQ(highestType(), 3);
    (void)report(static_cast<ErrorType>(7), QVErrorID::ErrBadValue, "l");
    EXPECT_EQ(highestType(), 7);
}

// The reports are numbered 0 to 149 and 101 of them remain, so the oldest one kept is 150 - 101 =
// 49: `stored[0]` is report 49 and `stored[100]` is report 149.
TEST_F(ErrorReportTest, After150ReportsTheLast101AreKept) {
    for (int i = 0; i < 150; ++i) {
        (void)report(ErrorType::Error, QVErrorID::ErrOperationFailed,
                     "report " + std::to_string(i));
    }
    const std::vector<ErrorRecord> stored = records();
    ASSERT_EQ(stored.size(), 101U);
    for (size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(stored[i].message, "[ERROR]Operation failed\nreport " + std::to_string(49 + i) +
                                         "\nreader: 42 [Reader::open]\n");
    }
}

// The limit applies to the number held before the new record goes in. The 101st add finds 100
// records, which is not more than `maxSize`, and drops nothing; the 102nd finds 101, drops "0" and
// leaves 101 again. The size therefore settles at `maxSize` + 1.
TEST_F(ErrorReportTest, AddDropsTheOldestOnlyWhenMoreThanMaxSizeAreHeld) {
    EXPECT_EQ(collection->maxSize, 100U);
    for (int i = 0; i < 101; ++i) {
        collection->add(ErrorRecord{std::to_string(i), QVErrorID::ErrOK, ErrorType::Warning});
    }
    EXPECT_EQ(records().size(), 101U);
    EXPECT_EQ(records().front().message, "0");
    collection->add(ErrorRecord{"101", QVErrorID::ErrOK, ErrorType::Warning});
    EXPECT_EQ(records().size(), 101U);
    EXPECT_EQ(records().front().message, "1");
    EXPECT_EQ(records().back().message, "101");
}

TEST_F(ErrorReportTest, TheCollectionIsOnePerProcess) {
    EXPECT_EQ(QV::ErrorHandling::get_error_collection(), collection);
}

TEST_F(ErrorReportTest, TheMacrosReportTheCallersFileLineAndSignature) {
    int line = 0;
    try {
        // The comma operator keeps the assignment and the macro in one statement on one line, so
        // `line` holds the number the macro reports and is set before the exception leaves.
        // Splitting the line would break the comparison, which is why the formatter is switched
        // off for the longer statement further down.
        line = __LINE__, QV_ERROR_ADD(ErrorType::Error, QVErrorID::ErrBadValue, "here");
    } catch (const QVException& error) {
        // GoogleTest turns the test into a class named after the fixture and the test, with the
        // code in TestBody, and GCC writes an unnamed namespace as "{anonymous}". Renaming this
        // test, its fixture or the source file changes the expected text.
        EXPECT_EQ(
            std::string(error.what()),
            "[ERROR]Incorrect value\nhere\ntest_qv_error_handling.cpp: " + std::to_string(line) +
                " [{anonymous}::ErrorReportTest_TheMacrosReportTheCallersFileLineAndSignature_"
                "Test::TestBody]\n");
    }
    try {
        // clang-format off
        line = __LINE__, QV_ERROR_ADD_EXTRA(ErrorType::Error, QVErrorID::ErrBadValue, "here", "context");
        // clang-format on
    } catch (const QVException& error) {
        // `rfind` with position 0 can match only at the start, so this checks that the report
        // begins with the extra text.
        EXPECT_EQ(std::string(error.what()).rfind("context...\n[ERROR]Incorrect value\nhere\n", 0),
                  0U);
        EXPECT_NE(std::string(error.what()).find(": " + std::to_string(line) + " ["),
                  std::string::npos);
    }
}

// The log file this process writes, as the logger names it.
std::string logPath() {
    // `module_path` fills in the stem. The folder is joined directly to "traces/", so it has to
    // end in a slash.
    std::string stem;
    QV::FileHelper::module_path(nullptr, &stem, false);
    return QV::FileHelper::appdata_qv_dir() + "traces/qv_log." + stem + ".txt";
}

TEST_F(ErrorReportTest, EachReportIsLoggedAfterItsTimeStamp) {
    const QVException error = report(ErrorType::Error, QVErrorID::ErrFileWrite, "logged once");
    const QVException validation =
        report(ErrorType::Validation, QVErrorID::ErrBadValue, "logged too");

    // The file is read while this process is still running, so both entries must have reached it
    // without waiting for the logger to be closed at exit.
    const std::optional<std::string> log = QV::test::readFile(logPath());
    ASSERT_TRUE(log.has_value()) << logPath();
    // The validation report is looked up as well: it is kept out of the collection but not out of
    // the log.
    for (const std::string& text : {error.message, validation.message}) {
        const size_t at = log->find(text);
        ASSERT_NE(at, std::string::npos) << text;
        // A ctime text is 24 characters and a newline, 25 in all. An entry found earlier than that
        // would make the unsigned `at - 25` wrap around, so the test stops here.
        ASSERT_GE(at, 25U);
        // The ctime text of the report's time, with its own newline, comes right before.
        EXPECT_TRUE(std::regex_match(
            log->substr(at - 25, 25),
            std::regex(
                R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n)")))
            << log->substr(at - 25, 25);
    }
}

}  // namespace
