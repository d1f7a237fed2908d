// A task's identity in the back end's texts: written by the plug-in and read back by hosts from one
// definition. The reading is checked against the written texts and, for the redaction qvrun uses
// when it counts failures, against the regular expression that defines its reach.
#include "axelera_task_identity.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <regex>
#include <string>

namespace {

// Holds the numbers of one identity beside its text as a literal, so the expected wording does not
// come from the code under test.
struct WrittenCase {
    int32_t job;
    int32_t frame;
    uint64_t taskId;
    const char* text;
};

// The extreme rows bound the length of the text. With both signed numbers at their minimum and the
// largest id it has 64 characters, 65 with the terminator, so a shorter buffer in the writer would
// show up as a cut text.
const WrittenCase kWritten[] = {
    {3, 5, 12, "job=3, frame=5, task_id=12"},
    {0, 0, 0, "job=0, frame=0, task_id=0"},
    {-1, -7, 99, "job=-1, frame=-7, task_id=99"},
    {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
     std::numeric_limits<uint64_t>::max(),
     "job=-2147483648, frame=2147483647, task_id=18446744073709551615"},
    {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(),
     std::numeric_limits<uint64_t>::max(),
     "job=-2147483648, frame=-2147483648, task_id=18446744073709551615"},
};

TEST(AxeleraTaskIdentity, WritesTheIdentityAndReadsItBack) {
    for (const WrittenCase& c : kWritten) {
        const std::string written = AxeleraTaskIdentity::text(c.job, c.frame, c.taskId);
        EXPECT_EQ(written, c.text);
        // The brackets make the reader find a start inside the message and stop at a character
        // that is no digit.
        const std::string message = "Failed to run model instance on task = [" + written + "]. x";
        const auto found = AxeleraTaskIdentity::find(message);
        ASSERT_TRUE(found.has_value()) << c.text;
        // The position is that of the `j`, not of the bracket: here `[` is at index 39 and the
        // identity starts at 40.
        EXPECT_EQ(found->position, message.find('[') + 1) << c.text;
        EXPECT_EQ(found->length, written.size()) << c.text;
        ASSERT_TRUE(found->identity.has_value()) << c.text;
        EXPECT_EQ(found->identity->job, c.job);
        EXPECT_EQ(found->identity->frame, c.frame);
        EXPECT_EQ(found->identity->taskId, c.taskId);
    }
}

TEST(AxeleraTaskIdentity, TraceFormatIsTheIdentityAndOneSpace) {
    char buffer[96];
    // Variadic arguments are not converted to what the format expects, so the id is passed as a
    // `uint64_t`; a bare 12 would go in as an `int`.
    std::snprintf(buffer, sizeof buffer, AXELERA_TASK_TRACE_FORMAT, 3, 5, uint64_t{12});
    EXPECT_STREQ(buffer, "job=3, frame=5, task_id=12 ");
    const auto found = AxeleraTaskIdentity::find(buffer);
    ASSERT_TRUE(found && found->identity);
    EXPECT_EQ(found->identity->taskId, 12U);
}

TEST(AxeleraTaskIdentity, FindsNoIdentityInTextsOfAnotherForm) {
    // A sign is accepted for job and frame but not for the task id, each number needs at least one
    // digit, and the separators must match to the space.
    const char* const texts[] = {
        "",
        "job=3, frame=5",
        "job=3, frame=5, task_id=",
        "job=3, frame=5, task_id=-1",
        "job=3,frame=5, task_id=1",
        "job=x, frame=5, task_id=1",
        "job=-, frame=5, task_id=1",
        "job=3, frame=5, submission=1",
        "frame=5, task_id=1",
    };
    for (const char* text : texts) {
        EXPECT_FALSE(AxeleraTaskIdentity::find(text).has_value()) << '"' << text << '"';
    }
}

TEST(AxeleraTaskIdentity, NumbersBeyondTheirTypesAreFoundWithoutValues) {
    // Each text has one number just past its type's limit, such as 2147483648 for a job, and that
    // alone withholds all three values. The match and its full length are still reported, so a
    // caller can step over the text.
    const char* const texts[] = {"job=2147483648, frame=0, task_id=1",
                                 "job=0, frame=-2147483649, task_id=1",
                                 "job=0, frame=0, task_id=18446744073709551616"};
    for (const char* text : texts) {
        const auto found = AxeleraTaskIdentity::find(text);
        ASSERT_TRUE(found.has_value()) << text;
        EXPECT_EQ(found->length, std::string(text).size()) << text;
        EXPECT_FALSE(found->identity.has_value()) << text;
    }
}

TEST(AxeleraTaskIdentity, FindStartsAtTheGivenPositionAndSkipsFalseStarts) {
    // Two false starts lie between the identities: `jobs` has no `=`, and `job=4, frame=5` is
    // followed by a space instead of `, task_id=`.
    const std::string text =
        "job=1, frame=2, task_id=3; jobs job=4, frame=5 job=6, frame=7, task_id=8";
    const auto first = AxeleraTaskIdentity::find(text);
    ASSERT_TRUE(first && first->identity);
    EXPECT_EQ(first->identity->taskId, 3U);
    // The first match covers indexes 0 to 24, so the search resumes at the semicolon. The position
    // returned still counts from the start of the whole text, 47 here, not from the resume point.
    const auto second = AxeleraTaskIdentity::find(text, first->position + first->length);
    ASSERT_TRUE(second && second->identity);
    EXPECT_EQ(second->position, text.rfind("job="));
    EXPECT_EQ(second->identity->job, 6);
    EXPECT_EQ(second->identity->taskId, 8U);
}

// The redaction reaches exactly what this expression matches.
TEST(AxeleraTaskIdentity, RedactionMatchesTheIdentityPattern) {
    // Without anchors or word boundaries the pattern also matches inside longer words, and it sets
    // no limit on the digits. `jobjob=1, ...` therefore keeps its first `job`, and numbers too
    // large for their types are redacted too.
    const std::regex pattern("job=-?[0-9]+, frame=-?[0-9]+, task_id=[0-9]+");
    const char* const texts[] = {
        "Axelera runtime error: Failed to run model instance on task = [job=3, frame=-5, "
        "task_id=12]. Last error message from device:\nhot",
        "job=1, frame=2, task_id=3 and job=4, frame=5, task_id=6",
        "job=1, frame=2, task_id=3job=4, frame=5, task_id=6",
        "xjob=1, frame=2, task_id=3x",
        "job=1, frame=2, task_id=-3 job=99999999999, frame=0, task_id=123456789012345678901",
        "job=1, frame=2 and nothing else",
        "jobjob=1, frame=1, task_id=1",
        "",
    };
    for (const char* text : texts) {
        // The replacement contains no `$`, so `regex_replace` inserts it literally for each match
        // and leaves the text between matches alone.
        EXPECT_EQ(AxeleraTaskIdentity::withoutIdentities(text),
                  std::regex_replace(text, pattern, "job=*, frame=*, task_id=*"))
            << '"' << text << '"';
    }
}

}  // namespace
