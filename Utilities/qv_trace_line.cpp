/*
 * Writes a trace record as one line of text and takes such a line apart again. Writing goes
 * through a builder that counts every character but stores only those that fit, so an overlong
 * line is cut instead of overrunning the buffer. Reading walks the same layout from left to right,
 * looking for the separators the writer puts between the fields, and gives up at the first field
 * that does not match. The two directions share no format description, so a change to the layout
 * has to be made in both.
 */
#include "qv_trace_line.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>

namespace QVTrace {

namespace {

// One less than the buffer, as snprintf would keep the last byte for its NUL.
constexpr size_t maxLineLength = traceLineBufferSize - 1;

// Builds a text line as snprintf into a buffer would: everything is counted in `length`, but
// only the first `limit` characters are stored.
struct LineBuilder {
    LineBuilder(char* target, size_t storable) : buffer(target), limit(storable) {}

    void put(char c) {
        if (length < limit) {
            buffer[length] = c;
        }
        ++length;
    }
    void put(const char* piece, size_t pieceLength) {
        // The test also keeps `limit - length` from wrapping once the count has passed the limit.
        if (length < limit) {
            std::memcpy(buffer + length, piece, std::min(pieceLength, limit - length));
        }
        length += pieceLength;
    }
    void putPadded(const char* piece, size_t pieceLength, size_t width, char pad) {
        for (size_t i = pieceLength; i < width; ++i) {
            put(pad);
        }
        put(piece, pieceLength);
    }
    // "%*lld" / "%*u": right-justified in `width`.
    void putInteger(long long value, size_t width) {
        char digits[24];
        const auto result = std::to_chars(digits, digits + sizeof digits, value);
        putPadded(digits, static_cast<size_t>(result.ptr - digits), width, ' ');
    }
    // "%*.1f" (blank pad) or "%0*.1f" (zero pad). `std::to_chars` with a precision rounds the
    // exact binary value to nearest, ties to even, as glibc's printf does, so the digits agree.
    void putFixed1(double value, size_t width, char pad) {
        char digits[48];
        const auto result =
            std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 1);
        const size_t count = static_cast<size_t>(result.ptr - digits);
        // The sign has to come before the zeros: -5.0 in a width of 8 becomes "-00005.0", with the
        // minus taking one place of the width.
        if (pad == '0' && count > 0 && digits[0] == '-') {
            put('-');
            putPadded(digits + 1, count - 1, width > 0 ? width - 1 : 0, '0');
        } else {
            putPadded(digits, count, width, pad);
        }
    }

    char* buffer;
    size_t limit;
    size_t length = 0;
};

// Accepts a field only when the number fills it. std::from_chars skips no blanks, hence the
// trimming, and stops at the first character it cannot use, so without the `ptr == end` test "12x"
// would pass as 12.
template <typename T>
bool parseNumber(std::string_view text, T& value) {
    text = trimTraceBlanks(text);
    if (text.empty()) {
        return false;
    }
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end;
}

}  // namespace

// Carriage returns go only from the end, and tabs and newlines stay at both ends.
std::string_view trimTraceBlanks(std::string_view text) {
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

size_t formatTraceLine(const TraceLineRecord& record, char* line) noexcept {
    // Built piece by piece, cut like snprintf into the buffer: the printf family's
    // floating-point path is several times slower, and the worker must keep up with many
    // producers.
    LineBuilder builder(line, maxLineLength);
    const bool unmatched = record.kind == TraceLineKind::UnmatchedLeave;
    // The part within the second is printed as microseconds with six integer digits: a time stamp
    // of 5,000,250,000 ns gives "     5.000250.0", which is 5 s and 250.0 us.
    const int64_t nanosecondsInSecond = record.timestamp % 1'000'000'000;
    builder.put(record.distorted ? '*' : '[');
    builder.putInteger(record.timestamp / 1'000'000'000, 6);
    builder.put('.');
    builder.putFixed1(static_cast<double>(nanosecondsInSecond) / 1000.0, 8, '0');
    builder.put(" :", 2);
    builder.putFixed1(static_cast<double>(record.delta) / 1000.0, 10, ' ');
    builder.put("] ", 2);
    builder.putPadded(record.thread, std::strlen(record.thread), 2, ' ');
    builder.put(" [", 2);
    builder.putInteger(record.level, 1);
    builder.put("] ", 2);
    if (unmatched) {
        builder.put('?');
    }
    const char* typeMark = record.kind == TraceLineKind::Enter     ? "/"
                           : record.kind == TraceLineKind::Message ? "-"
                                                                   : "\\";
    // The field width does the indenting: depth 0 puts the mark in the first column, depth 2 puts
    // two blanks before it. As a leave carries the depth after its pop, its mark lines up with
    // that of its enter. An unmatched leave is not indented.
    builder.putPadded(typeMark, 1, static_cast<size_t>((unmatched ? 0 : record.depth) + 1), ' ');
    builder.put(' ');
    builder.put(record.name, std::strlen(record.name));
    if (record.text != nullptr) {
        builder.put(": ", 2);
        builder.put(record.text, std::strlen(record.text));
    }
    builder.put('\n');
    // The suffix takes the place of the newline, but only if the line so far, newline included,
    // counts at most 2046 characters; a longer one ends without a duration. At exactly 2046 just
    // the two blanks of the suffix still fit, and the line then has no newline.
    if (record.kind == TraceLineKind::Leave && builder.length - 1 <= 2045) {
        builder.length -= 1;
        builder.put("  <-- ", 6);
        builder.putFixed1(static_cast<double>(record.duration) / 1000.0, 0, ' ');
        builder.put(" usec\n", 6);
    }
    // `length` also counts what was cut off, so it can be greater than the number of characters
    // stored.
    return std::min(builder.length, maxLineLength);
}

std::optional<ParsedTraceLine> parseTraceLine(std::string_view line) {
    if (line.size() < 2 || (line.front() != '[' && line.front() != '*')) {
        return std::nullopt;
    }
    ParsedTraceLine parsed;
    parsed.distorted = line.front() == '*';
    // The first " :" ends the time stamp and the first "] " ends the delta. Once their order is
    // checked, the lengths computed from them cannot wrap, because the two marks have no character
    // in common.
    const auto deltaStart = line.find(" :");
    const auto threadStart = line.find("] ");
    if (deltaStart == std::string_view::npos || threadStart == std::string_view::npos ||
        threadStart < deltaStart) {
        return std::nullopt;
    }
    const std::string_view stamp = line.substr(1, deltaStart - 1);
    // The stamp holds two dots, and the first one divides seconds from microseconds: "5.000250.0"
    // splits into 5 and 250.0.
    const auto dot = stamp.find('.');
    long long seconds = 0;
    double microseconds = 0.0;
    double deltaUs = 0.0;
    if (dot == std::string_view::npos || !parseNumber(stamp.substr(0, dot), seconds) ||
        !parseNumber(stamp.substr(dot + 1), microseconds) ||
        !parseNumber(line.substr(deltaStart + 2, threadStart - deltaStart - 2), deltaUs)) {
        return std::nullopt;
    }
    std::string_view rest = line.substr(threadStart + 2);
    // Searched in what follows the delta, so the brackets found here are those around the level
    // and not the one that closed the time fields.
    const auto levelStart = rest.find(" [");
    const auto levelEnd = rest.find("] ");
    if (levelStart == std::string_view::npos || levelEnd == std::string_view::npos ||
        levelEnd < levelStart) {
        return std::nullopt;
    }
    parsed.thread = std::string(trimTraceBlanks(rest.substr(0, levelStart)));
    if (parsed.thread.empty() ||
        !parseNumber(rest.substr(levelStart + 2, levelEnd - levelStart - 2), parsed.level)) {
        return std::nullopt;
    }
    rest = rest.substr(levelEnd + 2);
    // The "?" stands before the mark, so it has to be taken off before the indenting blanks are
    // skipped. It changes the kind only for a "\" mark.
    const bool unmatched = !rest.empty() && rest.front() == '?';
    if (unmatched) {
        rest.remove_prefix(1);
    }
    while (!rest.empty() && rest.front() == ' ') {
        rest.remove_prefix(1);
    }
    // The mark must be a single character followed by a blank; the length test also makes the
    // reads of `rest[0]` and `rest[1]` valid.
    if (rest.size() < 2 || rest[1] != ' ') {
        return std::nullopt;
    }
    switch (rest.front()) {
        case '/':
            parsed.kind = TraceLineKind::Enter;
            break;
        case '\\':
            parsed.kind = unmatched ? TraceLineKind::UnmatchedLeave : TraceLineKind::Leave;
            break;
        case '-':
            parsed.kind = TraceLineKind::Message;
            break;
        default:
            return std::nullopt;
    }
    rest.remove_prefix(2);
    // Done before the duration is looked for, since that test expects " usec" at the very end.
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) {
        rest.remove_suffix(1);
    }
    if (parsed.kind == TraceLineKind::Leave) {
        // The duration suffix is only written on matched leaves, so it is stripped there alone
        // and a text that happens to contain "<--" elsewhere stays whole.
        const auto suffix = rest.rfind("  <-- ");
        // The last arrow is taken, so an earlier one in the text is kept: "work  <-- 12.5 usec"
        // leaves "work" and 12.5. If the number does not parse, the suffix stays in the text and
        // no duration is set.
        if (suffix != std::string_view::npos && rest.size() >= 5 &&
            rest.substr(rest.size() - 5) == " usec") {
            double durationUs = 0.0;
            if (parseNumber(rest.substr(suffix + 6, rest.size() - 5 - suffix - 6), durationUs)) {
                parsed.durationUs = durationUs;
                rest = rest.substr(0, suffix);
            }
        }
    }
    // Splits at the first ": ", so "a: b: c" gives the name "a" and the text "b: c", and a name
    // that itself holds ": " comes back shortened. Without a separator, `substr` with npos takes
    // the whole rest as the name.
    const auto textStart = rest.find(": ");
    parsed.name = std::string(rest.substr(0, textStart));
    if (parsed.name.empty()) {
        return std::nullopt;
    }
    // A separator with nothing after it gives an empty text rather than none, which keeps the
    // writer's distinction between an empty and a null text.
    if (textStart != std::string_view::npos) {
        parsed.text = std::string(rest.substr(textStart + 2));
    }
    parsed.timestampUs = static_cast<double>(seconds) * 1e6 + microseconds;
    return parsed;
}

}  // namespace QVTrace
