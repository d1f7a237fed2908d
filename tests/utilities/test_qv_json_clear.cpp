// `clearLeavesFirst`: what it leaves of a document, and that the document is then freed without
// the heap block the JSON library's destructor takes for a non-empty array or object; and that
// parsing when memory runs out raises `std::bad_alloc` instead of ending the process. Every
// allocation of this program is counted and can be made to fail (failing_allocations.h).
#include "qv_json_helpers.h"

#include "failing_allocations.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <optional>
#include <string>

namespace {

// Heap blocks taken on this thread while the document made by parsing `text` is emptied by
// `clearLeavesFirst` with `levels` (when given) and destroyed.
size_t allocationsToFree(const std::string& text, std::optional<size_t> levels) {
    std::optional<nlohmann::json> document(nlohmann::json::parse(text));
    const size_t before = QVTest::allocationCount();
    if (levels) {
        QV::clearLeavesFirst(*document, *levels);
    }
    document.reset();
    return QVTest::allocationCount() - before;
}

struct ClearCase {
    const char* name;
    const char* text;
    // What `clearLeavesFirst` with every level leaves.
    const char* cleared;
};

const ClearCase kClearCases[] = {
    {"Object", R"({"CoreInferenceDuration_ms": 1.5e12})", "{}"},
    {"ModelParameters", R"({"DEVICE": [{"DeviceType": "METIS", "DeviceMask": 15}]})", "{}"},
    {"NestedArrays", "[[1, [2, {\"a\": [3]}]], []]", "[]"},
    {"Scalar", "\"a text longer than the short-string buffer\"",
     "\"a text longer than the short-string buffer\""},
    {"Null", "null", "null"},
};

TEST(ClearLeavesFirst, EmptiesEveryContainerAndKeepsScalarsAndTheOuterKind) {
    for (const ClearCase& clear : kClearCases) {
        SCOPED_TRACE(clear.name);
        nlohmann::json document = nlohmann::json::parse(clear.text);
        QV::clearLeavesFirst(document);
        EXPECT_EQ(document, nlohmann::json::parse(clear.cleared));
    }
}

TEST(ClearLeavesFirst, LeavesADocumentFreeOfHeapBlocksToFree) {
    for (const ClearCase& clear : kClearCases) {
        SCOPED_TRACE(clear.name);
        EXPECT_EQ(allocationsToFree(clear.text, QV::kMaxJsonNesting), 0U);
    }
    // The check can fail: freeing a non-empty object as it is takes the library's stack.
    EXPECT_GT(allocationsToFree(kClearCases[0].text, std::nullopt), 0U);
}

TEST(ClearLeavesFirst, LevelsBeyondTheLimitAreLeftToTheDestructor) {
    // Zero levels leave the document as it is; one empties the outer array, whose element is
    // then freed by the library's destructor (with its stack).
    nlohmann::json untouched = nlohmann::json::parse("[[1, 2]]");
    QV::clearLeavesFirst(untouched, 0);
    EXPECT_EQ(untouched, nlohmann::json::parse("[[1, 2]]"));
    EXPECT_EQ(allocationsToFree("[[1, 2]]", 0), allocationsToFree("[[1, 2]]", std::nullopt));
    EXPECT_GT(allocationsToFree("[[[1]]]", 1), 0U);
    EXPECT_EQ(allocationsToFree("[[[1]]]", 3), 0U);
}

// Parsing strictly (`QV_JSON_PARSE`) while memory runs out, from every allocation the parse
// makes on: each attempt raises `std::bad_alloc`, and what was built so far is freed without
// asking for memory (the library's own parse frees its partial document with a heap stack, which
// throws inside a destructor and ends the process).
TEST(ParseWhenMemoryRunsOut, RaisesBadAllocFromEveryAllocation) {
    const char* const texts[] = {
        R"({"n_padded_ch_inputs": [[0, 0, 0, 0, 0, 0, 0, 1]], "dequantize_params": [[0.5, 3]]})",
        "[[1, [2, {\"a\": [3, \"a text longer than the short-string buffer\"]}]], [], {}]",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const std::string copy = text;
        const size_t start = QVTest::allocationCount();
        const nlohmann::json whole = QV_JSON_PARSE(copy);
        const size_t needed = QVTest::allocationCount() - start;
        ASSERT_GT(needed, 2U);
        for (size_t failing = 1; failing <= needed; ++failing) {
            QVTest::failAllocationsFrom() = QVTest::allocationCount() + failing;
            bool raised = false;
            try {
                (void)QV_JSON_PARSE(copy);
            } catch (const std::bad_alloc&) {
                raised = true;
            }
            QVTest::failAllocationsFrom() = 0;
            EXPECT_TRUE(raised) << "allocation " << failing << " of " << needed;
        }
    }
}

// A document freed while `std::bad_alloc` unwinds: emptied by `ClearLeavesFirstOnExit`, it asks
// for no memory.
TEST(ParseWhenMemoryRunsOut, ADocumentGuardedByClearLeavesFirstOnExitFreesWithoutMemory) {
    bool raised = false;
    try {
        nlohmann::json document = nlohmann::json::parse(kClearCases[2].text);
        const QV::ClearLeavesFirstOnExit freeing(document);
        QVTest::failAllocationsFrom() = QVTest::allocationCount() + 1;
        throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
        raised = true;
    }
    QVTest::failAllocationsFrom() = 0;
    EXPECT_TRUE(raised);
}

}  // namespace
