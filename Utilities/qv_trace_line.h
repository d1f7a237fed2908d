#pragma once
/// The trace text line: how the tracing facility's worker writes one record as a line of a trace
/// file, and how a reader (the reference host's trace export) takes such a line apart again.
///
/// A line is what "%c%6lld.%08.1f :%10.1f] %2s [%1u] %s%*s %s%s%s\n" makes of: '[' (or '*' when
/// the producer waited for ring space), the seconds of the time stamp, the microseconds within
/// that second, the delta to the thread's previous record in microseconds, the thread's two
/// letters, the level, "?" for an unmatched leave, the mark ("/" enter, "\" leave, "-" message)
/// right-justified in a field one wider than the nesting depth, the name, and ": " with the text
/// when the record has one; a matched leave ends in "  <-- %.1f usec" (its duration) before the
/// newline. A line is cut at 2047 bytes and then has no newline.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace QVTrace {

/// The bytes a line may take with a terminating NUL; a line holds at most one less.
inline constexpr size_t traceLineBufferSize = 2048;

/// What a line shows of its record.
enum class TraceLineKind { Enter, Leave, UnmatchedLeave, Message };

/// One record as the worker writes it.
struct TraceLineRecord {
    TraceLineKind kind;
    bool distorted;     ///< the producer waited for ring space
    int64_t timestamp;  ///< wall-clock nanoseconds since the Unix epoch
    int64_t delta;      ///< nanoseconds since the thread's previous record
    const char* thread;
    uint32_t level;
    int depth;  ///< open scopes of the thread before this line (after a leave's pop)
    const char* name;
    const char* text;  ///< null: no text (an empty text still gets its ": ")
    int64_t duration;  ///< nanoseconds, shown on a matched leave only
};

/// Writes the line of `record` into `line` (`traceLineBufferSize` bytes; not NUL-terminated) and
/// returns its length, at most 2047. Never throws.
size_t formatTraceLine(const TraceLineRecord& record, char* line) noexcept;

/// One line as read back.
struct ParsedTraceLine {
    TraceLineKind kind = TraceLineKind::Message;
    bool distorted = false;
    double timestampUs = 0.0;  ///< microseconds since the Unix epoch
    std::string thread;
    uint32_t level = 0;
    std::string name;
    std::optional<std::string> text;
    std::optional<double> durationUs;  ///< a matched leave's duration
};

/// `text` without the blanks before it and the blanks and carriage returns after it, as readers
/// of trace output take a line or a field.
std::string_view trimTraceBlanks(std::string_view text);

/// Takes `line` (its newline and carriage returns at the end ignored) apart; nothing when it is
/// not a trace line. Never throws for any input but an allocation failure.
std::optional<ParsedTraceLine> parseTraceLine(std::string_view line);

}  // namespace QVTrace
