#pragma once
/// How the Metis back end names one task in its texts ("job=3, frame=5, task_id=12"): in the trace
/// texts of intake and of the pipeline thread and in the message of a failed device run. Hosts
/// read the identity back from those texts (the trace export follows a frame by it, qvrun counts
/// one failure of many frames as one text), so the writing and the reading are both defined here.
/// Header-only and free of the back end's other headers, so a host can include it alone.

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

/// The printf format of a task's identity; its arguments are the task's `job` and `frame`
/// (int32_t) and `taskId` (uint64_t).
#define AXELERA_TASK_IDENTITY_FORMAT "job=%d, frame=%d, task_id=%" PRIu64
/// The trace text of the intake and pipeline scopes: the identity and one space
/// ("job=3, frame=5, task_id=12 "), with the arguments of AXELERA_TASK_IDENTITY_FORMAT.
#define AXELERA_TASK_TRACE_FORMAT AXELERA_TASK_IDENTITY_FORMAT " "

namespace AxeleraTaskIdentity {

/// The keys in the order they are written, each followed by "=" and its decimal number, with
/// kSeparator between them. Job and frame may be negative, the task number is not.
inline constexpr std::string_view kJobKey = "job";
inline constexpr std::string_view kFrameKey = "frame";
inline constexpr std::string_view kTaskIdKey = "task_id";
inline constexpr std::string_view kSeparator = ", ";

namespace detail {

constexpr bool consume(std::string_view& rest, std::string_view piece) {
    if (rest.substr(0, piece.size()) != piece) {
        return false;
    }
    rest.remove_prefix(piece.size());
    return true;
}

// The format is the keys with their conversions, joined by the separator, and nothing else.
constexpr bool formatIsTheKeys(std::string_view format) {
    return consume(format, kJobKey) && consume(format, "=%d") && consume(format, kSeparator) &&
           consume(format, kFrameKey) && consume(format, "=%d") && consume(format, kSeparator) &&
           consume(format, kTaskIdKey) && consume(format, "=%" PRIu64) && format.empty();
}

// The digits (after one optional '-' when `signedValue`) at the start of `rest`; empty when there
// are none.
constexpr std::string_view number(std::string_view rest, bool signedValue) {
    size_t length = signedValue && !rest.empty() && rest[0] == '-' ? 1 : 0;
    const size_t digitsStart = length;
    while (length < rest.size() && rest[length] >= '0' && rest[length] <= '9') {
        ++length;
    }
    return length == digitsStart ? std::string_view() : rest.substr(0, length);
}

template <class Value>
constexpr bool decimal(std::string_view digits, Value& value) {
    const bool negative = digits[0] == '-';
    Value result = 0;
    for (size_t i = negative ? 1 : 0; i < digits.size(); ++i) {
        const auto digit = static_cast<Value>(digits[i] - '0');
        if (__builtin_mul_overflow(result, Value{10}, &result) ||
            (negative ? __builtin_sub_overflow(result, digit, &result)
                      : __builtin_add_overflow(result, digit, &result))) {
            return false;
        }
    }
    value = result;
    return true;
}

}  // namespace detail

static_assert(detail::formatIsTheKeys(AXELERA_TASK_IDENTITY_FORMAT),
              "the identity format writes the keys read back by find");

/// A task's identity as written in a text.
struct Identity {
    int32_t job = 0;
    int32_t frame = 0;
    uint64_t taskId = 0;
};

/// Where an identity stands in a text: its first byte, its length, and its values when each
/// number fits its type (a text not written by the back end may hold larger ones).
struct Occurrence {
    size_t position = 0;
    size_t length = 0;
    std::optional<Identity> identity;
};

/// The identity text of a task ("job=3, frame=5, task_id=12").
inline std::string text(int32_t job, int32_t frame, uint64_t taskId) {
    char buffer[80];  // the longest identity is 64 characters
    const int length =
        std::snprintf(buffer, sizeof buffer, AXELERA_TASK_IDENTITY_FORMAT, job, frame, taskId);
    return std::string(buffer, length > 0 ? static_cast<size_t>(length) : 0);
}

/// The first identity in `text` at or after `from`: "job=" and a number, kSeparator, "frame=" and
/// a number, kSeparator, "task_id=" and an unsigned number.
inline std::optional<Occurrence> find(std::string_view text, size_t from = 0) {
    for (size_t at = text.find(kJobKey, from); at != std::string_view::npos;
         at = text.find(kJobKey, at + 1)) {
        std::string_view rest = text.substr(at);
        std::string_view values[3];
        const std::string_view keys[3] = {kJobKey, kFrameKey, kTaskIdKey};
        bool matched = true;
        for (size_t k = 0; matched && k < 3; ++k) {
            matched = (k == 0 || detail::consume(rest, kSeparator)) &&
                      detail::consume(rest, keys[k]) && detail::consume(rest, "=");
            if (matched) {
                values[k] = detail::number(rest, k < 2);
                matched = !values[k].empty();
                rest.remove_prefix(values[k].size());
            }
        }
        if (!matched) {
            continue;
        }
        Occurrence occurrence;
        occurrence.position = at;
        occurrence.length = text.size() - at - rest.size();
        Identity identity;
        if (detail::decimal(values[0], identity.job) &&
            detail::decimal(values[1], identity.frame) &&
            detail::decimal(values[2], identity.taskId)) {
            occurrence.identity = identity;
        }
        return occurrence;
    }
    return std::nullopt;
}

/// `text` with every identity in it written "job=*, frame=*, task_id=*", so that texts of many
/// frames that differ only by the frame compare equal.
inline std::string withoutIdentities(std::string_view text) {
    const std::string placeholder = std::string(kJobKey) + "=*" + std::string(kSeparator) +
                                    std::string(kFrameKey) + "=*" + std::string(kSeparator) +
                                    std::string(kTaskIdKey) + "=*";
    std::string result;
    size_t copied = 0;
    for (auto found = find(text); found; found = find(text, copied)) {
        result.append(text.substr(copied, found->position - copied));
        result += placeholder;
        copied = found->position + found->length;
    }
    result.append(text.substr(copied));
    return result;
}

}  // namespace AxeleraTaskIdentity
