// Tests of JSON access: the section/index/key lookup rules, optional and mandatory values, the
// missing-parameter reports, the model-parameter views and strict parsing.
#include "qv_json_helpers.h"

#include "nested_json.h"
#include "text_search.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using QV::ErrorType;
using QV::QVErrorID;
using QV::QVException;

// The same number as the literal 18446744073709551615 parsed further down. As a default it differs
// from the masks stored in the documents, so a read that wrongly falls back to it shows at once.
constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();

// One row of the lookup rules. An empty `section` asks for the key in the outermost object, and
// `index` is then ignored. `label` becomes part of the test's name, so it must be unique and hold
// only letters, digits and underscores.
struct LookupCase {
    const char* label;
    const char* document;
    const char* section;
    // Signed, so the table can ask for -1 and for the smallest int; both must count as not found,
    // not wrap round to a large position.
    int index;
    bool found;  // found: the value is 5; otherwise the default applies
};

// Every case asks for the key "K"; where it is found its value is 5.
const LookupCase kLookupCases[] = {
    {"InSectionElementZero", R"({"DEVICE":[{"K":5}]})", "DEVICE", 0, true},
    {"InSectionElementOne", R"({"DEVICE":[{"K":1},{"K":5}]})", "DEVICE", 1, true},
    {"KeyMissingInElement", R"({"DEVICE":[{"L":5}]})", "DEVICE", 0, false},
    {"SectionMissing", R"({"OTHER":[{"K":5}]})", "DEVICE", 0, false},
    {"SectionIsAnObject", R"({"DEVICE":{"K":5}})", "DEVICE", 0, false},
    {"SectionIsANumber", R"({"DEVICE":5})", "DEVICE", 0, false},
    {"SectionIsEmpty", R"({"DEVICE":[]})", "DEVICE", 0, false},
    {"IndexOutOfRange", R"({"DEVICE":[{"K":5}]})", "DEVICE", 1, false},
    {"IndexNegative", R"({"DEVICE":[{"K":5}]})", "DEVICE", -1, false},
    {"IndexVeryNegative", R"({"DEVICE":[{"K":5}]})", "DEVICE", std::numeric_limits<int>::min(),
     false},
    {"ElementIsANumber", R"({"DEVICE":[5]})", "DEVICE", 0, false},
    {"ElementIsAnArray", R"({"DEVICE":[[{"K":5}]]})", "DEVICE", 0, false},
    {"DocumentIsAnArray", R"([{"DEVICE":[{"K":5}]}])", "DEVICE", 0, false},
    {"DocumentIsNull", "null", "DEVICE", 0, false},
    {"TopLevel", R"({"K":5})", "", 0, true},
    {"TopLevelIgnoresTheIndex", R"({"K":5})", "", 3, true},
    {"TopLevelOnlyInsideASection", R"({"DEVICE":[{"K":5}]})", "", 0, false},
    {"TopLevelOfAnArray", R"([{"K":5}])", "", 0, false},
    {"TopLevelOfAString", R"("K")", "", 0, false},
};

// Runs each row twice, once through the optional read and once through the mandatory one, so both
// are held to the same rules about what counts as found.
class LookupTest : public ::testing::TestWithParam<LookupCase> {
  protected:
    // Parses with the library and not with JsonHelper::parse, so a change in the strict parser
    // cannot disturb the lookup tests.
    void SetUp() override { document = json::parse(GetParam().document); }
    json document;
};

TEST_P(LookupTest, OptionalValueIsFoundOrTheDefault) {
    const LookupCase& testCase = GetParam();
    // 77 stands in none of the documents, so a result tells which path was taken. In
    // InSectionElementOne the first element holds 1 and the second 5: reading the wrong element
    // gives 1, which is neither the expected 5 nor the default.
    const uint64_t value =
        QV::jsonGetOptionalValue<uint64_t>(document, testCase.section, testCase.index, "K", 77);
    EXPECT_EQ(value, testCase.found ? 5U : 77U);
}

TEST_P(LookupTest, MandatoryValueIsFoundOrReportedMissing) {
    const LookupCase& testCase = GetParam();
    if (testCase.found) {
        EXPECT_EQ(
            QV::jsonGetMandatoryValue<uint64_t>(document, testCase.section, testCase.index, "K"),
            5U);
    } else {
        // Only the exception type matters here; the text of the report and its entry in the error
        // collection are checked by MandatoryMissingTest.
        EXPECT_THROW(
            QV::jsonGetMandatoryValue<uint64_t>(document, testCase.section, testCase.index, "K"),
            QVException);
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, LookupTest, ::testing::ValuesIn(kLookupCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.label); });

TEST(JsonOptionalValueTest, AbsentDeviceParametersTakeTheirDefaults) {
    // The section exists but has no element 0, so each read below falls back on its index and not
    // on a missing section or key.
    const json document = json::parse(R"({"DEVICE":[]})");
    EXPECT_EQ(QV::jsonGetOptionalValue<uint64_t>(document, "DEVICE", 0, "DeviceMask", kAllOnes),
              kAllOnes);
    EXPECT_EQ(QV::jsonGetOptionalValue<uint64_t>(document, "DEVICE", 0, "EagerBatchSize", 8), 8U);
    EXPECT_EQ(QV::jsonGetOptionalValue<std::string>(document, "DEVICE", 0, "DeviceType", "CPU"),
              "CPU");
}

TEST(JsonOptionalValueTest, PresentDeviceParametersAreRead) {
    // Each stored value differs from the default passed for it below, so returning a default
    // cannot pass for a successful read.
    const json document =
        json::parse(R"({"DEVICE":[{"DeviceType":"METIS","DeviceMask":5,"EagerBatchSize":500}]})");
    EXPECT_EQ(QV::jsonGetOptionalValue<uint64_t>(document, "DEVICE", 0, "DeviceMask", kAllOnes),
              5U);
    EXPECT_EQ(QV::jsonGetOptionalValue<uint64_t>(document, "DEVICE", 0, "EagerBatchSize", 8), 500U);
    EXPECT_EQ(QV::jsonGetOptionalValue<std::string>(document, "DEVICE", 0, "DeviceType", "CPU"),
              "METIS");
}

TEST(JsonOptionalValueTest, ReadsNestedVectorsOfTheManifest) {
    const json document = json::parse(R"({"M":[{"pads":[[0,1],[2,3,4]],"scales":[[0.5],[]]}]})");
    using Pads = std::vector<std::vector<uint64_t>>;
    using Scales = std::vector<std::vector<float>>;
    // The inner lists have two and three entries, so a conversion that assumes rows of equal
    // length would fail; the scales add an empty inner list.
    EXPECT_EQ(QV::jsonGetOptionalValue<Pads>(document, "M", 0, "pads", Pads{}),
              (Pads{{0, 1}, {2, 3, 4}}));
    EXPECT_EQ(QV::jsonGetOptionalValue<Scales>(document, "M", 0, "scales", Scales{}),
              (Scales{{0.5F}, {}}));
    // The default is not empty here, which tells a returned default apart from an empty list made
    // up by the read.
    EXPECT_EQ(QV::jsonGetOptionalValue<Pads>(document, "M", 0, "absent", Pads{{9}}), (Pads{{9}}));
}

// A key that is present but holds the wrong type. `message` is compared with the whole error text,
// so it depends on the JSON library's wording and must follow it if that changes.
struct WrongTypeCase {
    const char* label;
    const char* document;
    bool asString;  // read as a string, otherwise as unsigned 64-bit
    const char* message;
};

const WrongTypeCase kWrongTypeCases[] = {
    {"MaskAsString", R"({"DEVICE":[{"K":"5"}]})", false,
     "[json.exception.type_error.302] type must be number, but is string"},
    {"MaskAsNull", R"({"DEVICE":[{"K":null}]})", false,
     "[json.exception.type_error.302] type must be number, but is null"},
    {"TypeAsNumber", R"({"DEVICE":[{"K":5}]})", true,
     "[json.exception.type_error.302] type must be string, but is number"},
    {"TypeAsArray", R"({"DEVICE":[{"K":["METIS"]}]})", true,
     "[json.exception.type_error.302] type must be string, but is array"},
};

class WrongTypeTest : public ::testing::TestWithParam<WrongTypeCase> {
  protected:
    // Runs `read` and returns the JSON library's type error text; fails when none is raised.
    template <typename Read>
    std::string typeError(Read read) {
        // Only the library's type error is caught. Another exception, a QVException for instance,
        // leaves this helper and fails the test on its own.
        try {
            read();
        } catch (const json::type_error& error) {
            return error.what();
        }
        // ADD_FAILURE is used because a fatal assertion returns without a value, which this
        // function, returning a string, does not allow. The empty result then also fails the
        // caller's comparison, as no expected message is empty.
        ADD_FAILURE() << "no type error was raised";
        return {};
    }
};

// Separates an absent key, which gives the default, from a present one of the wrong type, which
// must not be hidden by it. An explicit null counts as present: MaskAsNull expects the type error
// and not 8.
TEST_P(WrongTypeTest, OptionalValueRaisesTheLibrarysTypeErrorNotTheDefault) {
    const json document = json::parse(GetParam().document);
    const std::string message = typeError([&] {
        // The type to read is a template argument, fixed at compile time, so the row's flag has to
        // choose between two written-out calls.
        if (GetParam().asString) {
            (void)QV::jsonGetOptionalValue<std::string>(document, "DEVICE", 0, "K", "CPU");
        } else {
            (void)QV::jsonGetOptionalValue<uint64_t>(document, "DEVICE", 0, "K", 8);
        }
    });
    EXPECT_EQ(message, GetParam().message);
}

// The same rows and messages as for the optional read: a wrong type surfaces as the library's own
// error and not as the QVException that reports a missing parameter.
TEST_P(WrongTypeTest, MandatoryValueRaisesTheLibrarysTypeError) {
    const json document = json::parse(GetParam().document);
    const std::string message = typeError([&] {
        if (GetParam().asString) {
            (void)QV::jsonGetMandatoryValue<std::string>(document, "DEVICE", 0, "K");
        } else {
            (void)QV::jsonGetMandatoryValue<uint64_t>(document, "DEVICE", 0, "K");
        }
    });
    EXPECT_EQ(message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Values, WrongTypeTest, ::testing::ValuesIn(kWrongTypeCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.label); });

// Splits a report text into its lines; the text must end in a newline.
std::vector<std::string> reportLines(const std::string& text) {
    // A non-fatal check, so the lines are still split and compared when the final newline is
    // absent, and the failure output shows both problems.
    EXPECT_TRUE(text.ends_with('\n')) << "the report does not end in a newline";
    return QVTest::linesOf(text);
}

// Checks a missing-parameter report in both places where it appears: the exception that is thrown
// and the record left in the error collection.
class MandatoryMissingTest : public ::testing::Test {
  protected:
    // The collection outlives a single test, so records left by earlier tests in the same process
    // would break the check for exactly one record. It is emptied under its own mutex, as
    // `records` is accessed elsewhere in this fixture too.
    void SetUp() override {
        QV::ErrorHandling::ErrorCollection* collection = QV::ErrorHandling::get_error_collection();
        std::lock_guard<std::mutex> guard(collection->mutex);
        collection->records.clear();
    }

    // Expects `read` to report a missing parameter with `message` from jsonGetMandatoryValue.
    template <typename Read>
    void expectMissingReport(Read read, const std::string& message) {
        try {
            read();
            ADD_FAILURE() << "no report was raised";
        } catch (const QVException& error) {
            EXPECT_EQ(error.id, QVErrorID::ErrBadParameter);
            EXPECT_EQ(error.type, ErrorType::Error);
            const std::vector<std::string> lines = reportLines(error.what());
            ASSERT_EQ(lines.size(), 3U) << error.what();
            EXPECT_EQ(lines[0], "[ERROR]Incorrect value of parameter");
            EXPECT_EQ(lines[1], message);
            // The report names the header where jsonGetMandatoryValue raises it, not the caller.
            // The line number is matched as any digits, so edits to the header do not break the
            // test, while file and function name must match exactly.
            EXPECT_TRUE(std::regex_match(
                lines[2],
                std::regex(R"(qv_json_helpers\.h: [0-9]+ \[QV::jsonGetMandatoryValue\])")))
                << lines[2];

            QV::ErrorHandling::ErrorCollection* collection =
                QV::ErrorHandling::get_error_collection();
            // Taken after `read` has ended, so the mutex is not held while the report is being
            // raised.
            std::lock_guard<std::mutex> guard(collection->mutex);
            // One failed read leaves exactly one record. The check is fatal because back() on an
            // empty container is undefined.
            ASSERT_EQ(collection->records.size(), 1U);
            EXPECT_EQ(collection->records.back().message, error.what());
        }
    }
};

TEST_F(MandatoryMissingTest, InASectionNamesTheSectionAndIndex) {
    // Element 0 does hold "Foo", yet index 2 is asked for: the read must not fall back to another
    // element, and the report names the index requested, not the size of the section.
    const json document = json::parse(R"({"DEVICE":[{"Foo":"x"}]})");
    expectMissingReport(
        [&] { (void)QV::jsonGetMandatoryValue<std::string>(document, "DEVICE", 2, "Foo"); },
        "Incorrect JSON configuration: parameter 'Foo' in section 'DEVICE[ 2 ]' is missing");
}

TEST_F(MandatoryMissingTest, AtTopLevelNamesOnlyTheKey) {
    const json document = json::parse(R"({"Bar":1})");
    expectMissingReport([&] { (void)QV::jsonGetMandatoryValue<uint64_t>(document, "", 0, "Foo"); },
                        "Incorrect JSON configuration: parameter 'Foo' is missing");
}

TEST_F(MandatoryMissingTest, ANegativeIndexIsWrittenAsGiven) {
    // The key exists in element 0, so only the index makes the read fail. The report must show -1
    // and not the huge number that a conversion to an unsigned type would give.
    const json document = json::parse(R"({"DEVICE":[{"Foo":1}]})");
    expectMissingReport(
        [&] { (void)QV::jsonGetMandatoryValue<uint64_t>(document, "DEVICE", -1, "Foo"); },
        "Incorrect JSON configuration: parameter 'Foo' in section 'DEVICE[ -1 ]' is missing");
}

// Floats the target type cannot hold would be converted with undefined results; they are refused
// with the library's out_of_range error, while representable floats convert as before.
TEST(JsonOptionalValueTest, FloatsOutsideTheTargetRangeAreRefused) {
    // A float is converted by dropping its fraction, and what counts is whether the result fits.
    // For uint64_t, 2.9 gives 2 and -0.5 gives 0, so both are accepted; -1.5 gives -1, and 1e20
    // exceeds the maximum of about 1.8e19, so both are refused. For float, 1e300 lies beyond the
    // maximum of about 3.4e38.
    const nlohmann::json document = nlohmann::json::parse(
        R"({"DEVICE": [{"negative": -1.5, "huge": 1e20, "fraction": 2.9, "small": -0.5}],
            "pad": [[0, 0, -3.7]], "scale": [[1e300, 0]], "fine": [[0.5, -3.7]]})");
    // The default 8 is none of the values expected below, so a fallback in place of a conversion
    // would be noticed.
    const auto unsignedOf = [&](const char* key) {
        return QV::jsonGetOptionalValue<uint64_t>(document, "DEVICE", 0, key, 8);
    };
    EXPECT_THROW(unsignedOf("negative"), nlohmann::json::out_of_range);
    EXPECT_THROW(unsignedOf("huge"), nlohmann::json::out_of_range);
    EXPECT_EQ(unsignedOf("fraction"), 2u);
    EXPECT_EQ(unsignedOf("small"), 0u);
    EXPECT_THROW(QV::jsonGetMandatoryValue<uint64_t>(document, "DEVICE", 0, "negative"),
                 nlohmann::json::out_of_range);
    using Lists = std::vector<std::vector<uint64_t>>;
    // The negative number comes last, after two zeros that fit, so every entry of an inner list
    // has to be checked and not just the first.
    EXPECT_THROW(QV::jsonGetOptionalValue<Lists>(document, "", 0, "pad", Lists{}),
                 nlohmann::json::out_of_range);
    using Floats = std::vector<std::vector<float>>;
    EXPECT_THROW(QV::jsonGetOptionalValue<Floats>(document, "", 0, "scale", Floats{}),
                 nlohmann::json::out_of_range);
    // -3.7, refused above as an unsigned value, is fine as a float: the range check depends on the
    // target type, not on the sign alone.
    EXPECT_EQ(QV::jsonGetOptionalValue<Floats>(document, "", 0, "fine", Floats{}),
              (Floats{{0.5f, -3.7f}}));
}

TEST(JsonMandatoryValueTest, ReadsAStringAndAnUnsignedValue) {
    const json document =
        json::parse(R"({"DEVICE":[{"Name":"METIS","Mask":18446744073709551615}]})");
    EXPECT_EQ(QV::jsonGetMandatoryValue<std::string>(document, "DEVICE", 0, "Name"), "METIS");
    // The largest unsigned 64-bit value must come through exactly. A detour through double would
    // round it up to 2 to the power of 64, which no longer fits.
    EXPECT_EQ(QV::jsonGetMandatoryValue<uint64_t>(document, "DEVICE", 0, "Mask"), kAllOnes);
}

// The document does contain a DEVICE section, yet the answers are the same for each index tried:
// not present, and an empty string or zero as the value. The largest size_t is included to show
// that the index is not used to reach into the document.
TEST(ModelParamsTest, NoneAccessorsAnswerNothingWhateverTheDocument) {
    const json document = json::parse(R"({"DEVICE":[{"DeviceType":"METIS"}]})");
    const QV::ModelParamsReadAccess view(&document);
    for (size_t index : {size_t{0}, size_t{1}, std::numeric_limits<size_t>::max()}) {
        EXPECT_FALSE(view.None_exist(index));
        EXPECT_EQ(view.None_get<std::string>(index), "");
        EXPECT_EQ(view.None_get<uint64_t>(index), 0U);
    }
    // A view built without a document must still answer; this would crash if None_exist
    // dereferenced it.
    const QV::ModelParamsReadAccess empty;
    EXPECT_FALSE(empty.None_exist(0));
}

TEST(ModelParamsTest, KeepsItsOwnCopyOfTheDocument) {
    json hostDocument = json::parse(R"({"DEVICE":[{"EagerBatchSize":4}]})");
    const QV::ModelParamsReadAccess hostView(&hostDocument);
    const auto params =
        std::make_shared<const QV::ModelParams<QV::ModelParamsReadAccess, false>>(hostView);
    // Changes the host's document after the copy was made. The reads below must still see 4; a 9
    // would mean that the parameters share the host's data.
    hostDocument["DEVICE"][0]["EagerBatchSize"] = 9;

    ASSERT_NE(params->document, nullptr);
    // The pointer inherited from the view must aim at the member inside this very object, no
    // longer at the host's document.
    EXPECT_EQ(params->document, &params->ownDocument);
    EXPECT_EQ(
        QV::jsonGetOptionalValue<uint64_t>(*params->document, "DEVICE", 0, "EagerBatchSize", 8),
        4U);
    // Usable through the base view, as the task record holds it.
    const QV::ModelParamsReadAccess& asView = *params;
    EXPECT_EQ((*asView.document)["DEVICE"][0]["EagerBatchSize"], 4);
}

TEST(ModelParamsTest, ANullViewGivesANullDocument) {
    // Braces are needed: with round brackets this line would declare a function named params
    // instead of an object.
    const QV::ModelParams<QV::ModelParamsReadAccess, false> params{QV::ModelParamsReadAccess()};
    ASSERT_NE(params.document, nullptr);
    // Code that dereferences `document` gets a JSON null instead of a null pointer. An optional
    // lookup in such a document gives the default, as the DocumentIsNull row shows.
    EXPECT_TRUE(params.document->is_null());
}

TEST(JsonParseTest, ParsesAWholeDocumentWithSurroundingWhiteSpace) {
    // The last three arguments are the file, line and function named in a failure report; they
    // play no part in a successful parse.
    const json document =
        QV::JsonHelper::parse(" \n{\"a\":[1,2],\"b\":\"x\"}\t\r\n ", "f", "1", "g");
    EXPECT_EQ(document, json::parse(R"({"a":[1,2],"b":"x"})"));
}

TEST(JsonParseTest, TheMacroReportsAtTheCallingSite) {
    int line = 0;
    try {
        // The comma keeps __LINE__ and the macro on one source line, so `line` is the very line
        // the report must name. Splitting the statement over two lines would make the comparison
        // fail.
        line = __LINE__, (void)QV_JSON_PARSE(std::string("{"));
        FAIL() << "no report was raised";
    } catch (const QVException& error) {
        const std::vector<std::string> lines = reportLines(error.what());
        ASSERT_EQ(lines.size(), 3U);
        // `{anonymous}` is how g++ writes an unnamed namespace, and the class name is the one TEST
        // builds from the suite and test names, so renaming this test means changing this text.
        EXPECT_EQ(lines[2],
                  "test_qv_json_helpers.cpp: " + std::to_string(line) +
                      " [{anonymous}::JsonParseTest_TheMacroReportsAtTheCallingSite_Test::"
                      "TestBody]");
    }
}

struct ParseFailureCase {
    const char* label;
    const char* text;
};

// Texts the strict parser must refuse. Some begin with a complete value and fail only because of
// what follows, such as "{} x" and "[1] [2]"; others hold comments, which the library rejects
// unless told to skip them.
const ParseFailureCase kParseFailures[] = {
    {"EmptyText", ""},
    {"OnlyWhiteSpace", " \n\t"},
    {"TrailingText", "{} x"},
    {"SecondValue", "[1] [2]"},
    {"LineComment", "// note\n{}"},
    {"BlockCommentAfter", "{} /* note */"},
    {"CommentInside", "{\"a\": /* note */ 1}"},
    {"Truncated", "{\"a\":"},
    {"TrailingComma", "[1,2,]"},
};

class JsonParseFailureTest : public ::testing::TestWithParam<ParseFailureCase> {};

// Parses the text twice: first with the library, to learn its error message, then with
// JsonHelper::parse, whose report must contain that message unchanged. The expected text is thus
// taken from the library in use and not written out per row.
TEST_P(JsonParseFailureTest, IsReportedAsParseErrorWithTheParsersText) {
    const std::string text = GetParam().text;
    std::string parserMessage;
    try {
        const json accepted = json::parse(text);
        ADD_FAILURE() << "the parser accepted the text: " << accepted.dump();
    } catch (const json::parse_error& error) {
        parserMessage = error.what();
    }
    // Stops here if the library accepted the text, as there would be no message to compare the
    // report with.
    ASSERT_FALSE(parserMessage.empty()) << "the parser accepted the text";

    // The report shortens its location: "/src/reader.cpp" loses its directory, and "int
    // Reader::open(const std::string&)" loses return type and parameters, leaving "reader.cpp: 42
    // [Reader::open]".
    try {
        (void)QV::JsonHelper::parse(text, "/src/reader.cpp", "42",
                                    "int Reader::open(const std::string&)");
        FAIL() << "no report was raised";
    } catch (const QVException& error) {
        EXPECT_EQ(error.id, QVErrorID::ErrParse);
        EXPECT_EQ(error.type, ErrorType::Error);
        EXPECT_EQ(std::string(error.what()),
                  "[ERROR]Parsing error\n" + parserMessage + "\nreader.cpp: 42 [Reader::open]\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, JsonParseFailureTest, ::testing::ValuesIn(kParseFailures),
                         [](const auto& testInfo) { return std::string(testInfo.param.label); });

// Writes the whole report out literally, unlike the table-driven test, which takes the parser's
// part from the library. A change in the library's wording therefore shows up here.
TEST(JsonParseTest, AnEmptyTextReportsTheParsersOwnMessage) {
    try {
        (void)QV::JsonHelper::parse("", "m.cpp", "7", "void m()");
        FAIL() << "no report was raised";
    } catch (const QVException& error) {
        EXPECT_EQ(std::string(error.what()),
                  "[ERROR]Parsing error\n"
                  "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error "
                  "while parsing value - unexpected end of input; expected '[', '{', or a literal\n"
                  "m.cpp: 7 [m]\n");
    }
}

// --- nesting limit ------------------------------------------------------------------------------

using QVTest::kStackBreakingNesting;
using QVTest::nestedArrays;
using QVTest::nestedObjects;

// The message for model parameters; JsonHelper::parse says "in the text" instead. The limit is
// written in digits here, in the parse test and in the depths of nestingCases, so all three must
// change with it.
const std::string kTooDeep =
    "JSON document too deeply nested: arrays and objects in the model parameters go more than "
    "256 levels deep; at most 256 are accepted";

struct NestingCase {
    const char* label;
    // An owned string, not a pointer to a literal, because most of these texts are built at run
    // time.
    std::string text;
    bool accepted;
};

// Each array or object counts as one level and a scalar as none. So 256 arrays around "1" are 256
// levels and pass, while 256 arrays around "{}" are 257 and fail; 128 objects around 128 arrays
// make exactly 256. In DeepBranchAfterShallowOnes the outer object adds one level to 256 arrays,
// and the shallow members before it must not end the search early.
std::vector<NestingCase> nestingCases() {
    return {
        {"Scalar", "5", true},
        {"EmptyArray", "[]", true},
        {"ArraysAtTheLimit", nestedArrays(256), true},
        {"ArraysAtTheLimitAroundANumber", nestedArrays(256, "1"), true},
        {"ArraysOneBeyond", nestedArrays(257), false},
        {"EmptyObjectOneBeyond", nestedArrays(256, "{}"), false},
        {"ObjectsAtTheLimit", nestedObjects(256, "null"), true},
        {"ObjectsOneBeyond", nestedObjects(256, "[]"), false},
        {"MixedAtTheLimit", nestedObjects(128, nestedArrays(128)), true},
        {"DeepBranchAfterShallowOnes",
         R"({"a":[1,[2]],"b":{"c":null},"z":)" + nestedArrays(256) + "}", false},
        {"StackBreaking", nestedArrays(kStackBreakingNesting), false},
    };
}

// Names the case instead of printing its text, which runs to hundreds of kilobytes.
void PrintTo(const NestingCase& testCase, std::ostream* out) {
    *out << testCase.label;
}

class NestingTest : public ::testing::TestWithParam<NestingCase> {};

// One body covers both outcomes: reaching the line after the parse is right only for accepted
// cases, and arriving in the handler only for refused ones.
TEST_P(NestingTest, ParseAcceptsOnlyDocumentsWithinTheLimit) {
    const NestingCase& testCase = GetParam();
    try {
        const json document = QV::JsonHelper::parse(testCase.text, "/src/r.cpp", "9", "void r()");
        EXPECT_TRUE(testCase.accepted) << "a document beyond the limit was accepted";
    } catch (const QVException& error) {
        EXPECT_FALSE(testCase.accepted) << error.what();
        EXPECT_EQ(error.id, QVErrorID::ErrParse);
        EXPECT_EQ(std::string(error.what()),
                  "[ERROR]Parsing error\n"
                  "JSON document too deeply nested: arrays and objects in the text go more than "
                  "256 levels deep; at most 256 are accepted\nr.cpp: 9 [r]\n");
    }
}

TEST_P(NestingTest, ModelParamsCopyOnlyDocumentsWithinTheLimit) {
    const NestingCase& testCase = GetParam();
    // The library's parser is used because JsonHelper::parse would refuse the deep texts, and the
    // copy in ModelParams could then not be tested with them.
    const json hostDocument = json::parse(testCase.text);
    const QV::ModelParamsReadAccess view(&hostDocument);
    try {
        const QV::ModelParams<QV::ModelParamsReadAccess, false> params(view);
        EXPECT_TRUE(testCase.accepted) << "a document beyond the limit was copied";
        // EXPECT_TRUE around the comparison, because EXPECT_EQ would print both documents in full
        // on failure.
        EXPECT_TRUE(*params.document == hostDocument);
    } catch (const QVException& error) {
        EXPECT_FALSE(testCase.accepted) << error.what();
        // The same limit is reported as a bad parameter here and as a parse error by
        // JsonHelper::parse, since here the document was already parsed by the host.
        EXPECT_EQ(error.id, QVErrorID::ErrBadParameter);
        const std::vector<std::string> lines = reportLines(error.what());
        ASSERT_EQ(lines.size(), 3U);
        EXPECT_EQ(lines[0], "[ERROR]Incorrect value of parameter");
        EXPECT_EQ(lines[1], kTooDeep);
    }
}

// ValuesIn copies the cases, so the temporary vector returned by nestingCases need not outlive
// this statement.
INSTANTIATE_TEST_SUITE_P(Documents, NestingTest, ::testing::ValuesIn(nestingCases()),
                         [](const auto& testInfo) { return std::string(testInfo.param.label); });

// A value nested far deeper than any type read from it is that type's type error, found without
// walking the value's depth.
TEST(JsonOptionalValueTest, DeeplyNestedValuesAreTypeErrorsWithoutWalkingTheirDepth) {
    const json document =
        json::parse(R"({"DEVICE":[{"DeviceMask":)" + nestedArrays(kStackBreakingNesting) +
                    R"(}],"pad":)" + nestedArrays(kStackBreakingNesting, "-1.5") + "}");
    using Lists = std::vector<std::vector<uint64_t>>;
    using Floats = std::vector<std::vector<float>>;
    // A number is wanted and the outermost value is already an array, so the type error is settled
    // at the first level.
    EXPECT_THROW(QV::jsonGetOptionalValue<uint64_t>(document, "DEVICE", 0, "DeviceMask", 8),
                 json::type_error);
    EXPECT_THROW(QV::jsonGetMandatoryValue<uint64_t>(document, "DEVICE", 0, "DeviceMask"),
                 json::type_error);
    // Two levels match the nested lists; the third should be a number but is another array, which
    // gives the type error. Had the read gone down to the innermost -1.5, the unsigned range check
    // would have raised out_of_range, which this expectation does not accept.
    EXPECT_THROW(QV::jsonGetOptionalValue<Lists>(document, "", 0, "pad", Lists{}),
                 json::type_error);
    EXPECT_THROW(QV::jsonGetOptionalValue<Floats>(document, "", 0, "pad", Floats{}),
                 json::type_error);
}

}  // namespace
