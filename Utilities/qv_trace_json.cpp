/*
 * Escapes arbitrary bytes for the inside of a JSON string, in one pass and without allocating. An
 * ASCII byte is copied or escaped by itself, while a byte of 0x80 or above is first checked as the
 * start of a UTF-8 sequence, which is then copied whole or replaced. Both paths write through one
 * bounds-checked helper, and the first piece that does not fit ends the work.
 */
#include "qv_trace_json.h"

#include <cstring>

namespace QVTrace {

namespace {

// Length of the valid UTF-8 sequence starting at `text[0]`, or 0 if it is not one.
size_t utf8SequenceLength(const unsigned char* text, size_t available) noexcept {
    const unsigned char lead = text[0];
    size_t length = 0;
    // Bounds of the second byte, narrowed below for some lead bytes: 0xE0 and 0xF0 raise the lower
    // one to shut out overlong forms, and 0xF4 lowers the upper one so that nothing above U+10FFFF
    // passes.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;  // no surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        return 0;
    }
    // Must come before the continuation bytes are read, or a sequence cut off by the end of the
    // text would be read past that end.
    if (length > available) {
        return 0;
    }
    if (text[1] < low || text[1] > high) {
        return 0;
    }
    for (size_t i = 2; i < length; ++i) {
        if (text[i] < 0x80 || text[i] > 0xBF) {
            return 0;
        }
    }
    return length;
}

}  // namespace

size_t jsonEscape(const char* text, size_t length, char* out, size_t capacity) noexcept {
    static const char hexDigits[] = "0123456789abcdef";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t written = 0;
    auto put = [&](const char* piece, size_t pieceLength) {
        // `written` never exceeds `capacity`, so the subtraction cannot wrap. A piece is stored
        // whole or not at all, which keeps half an escape out of `out`.
        if (capacity - written < pieceLength) {
            return false;
        }
        std::memcpy(out + written, piece, pieceLength);
        written += pieceLength;
        return true;
    };
    for (size_t i = 0; i < length;) {
        const unsigned char c = bytes[i];
        bool fits = true;
        if (c >= 0x80) {
            const size_t sequence = utf8SequenceLength(bytes + i, length - i);
            if (sequence == 0) {
                fits = put("\\ufffd", 6);
                i += 1;
            } else {
                fits = put(text + i, sequence);
                i += sequence;
            }
        } else {
            char escape[6] = {'\\', 0, 0, 0, 0, 0};
            size_t escapeLength = 2;
            switch (c) {
                case '"':
                    escape[1] = '"';
                    break;
                case '\\':
                    escape[1] = '\\';
                    break;
                case '\b':
                    escape[1] = 'b';
                    break;
                case '\f':
                    escape[1] = 'f';
                    break;
                case '\n':
                    escape[1] = 'n';
                    break;
                case '\r':
                    escape[1] = 'r';
                    break;
                case '\t':
                    escape[1] = 't';
                    break;
                default:
                    if (c < 0x20) {
                        escape[1] = 'u';
                        escape[2] = '0';
                        escape[3] = '0';
                        escape[4] = hexDigits[c >> 4];
                        escape[5] = hexDigits[c & 0xF];
                        escapeLength = 6;
                    } else {
                        escape[0] = static_cast<char>(c);
                        escapeLength = 1;
                    }
                    break;
            }
            fits = put(escape, escapeLength);
            i += 1;
        }
        if (!fits) {
            return jsonDoesNotFit;
        }
    }
    return written;
}

}  // namespace QVTrace
