#pragma once
/// Escaping of trace point names and texts for the JSON trace lines, so that every line is valid
/// JSON whatever bytes a text holds. Private to the tracing facility.

#include <cstddef>
#include <cstdint>

namespace QVTrace {

/// Returned by `jsonEscape` when the escaped text does not fit.
inline constexpr size_t jsonDoesNotFit = SIZE_MAX;

/// Writes the `length` bytes of `text` as the content of a JSON string into `out` (no quotes, no
/// NUL), using at most `capacity` characters; returns the number written, or `jsonDoesNotFit`
/// (then `out` holds a partial result). Quotes, backslashes and control characters are escaped;
/// a byte that is not part of a valid UTF-8 sequence becomes \ufffd. Never throws.
size_t jsonEscape(const char* text, size_t length, char* out, size_t capacity) noexcept;

}  // namespace QVTrace
