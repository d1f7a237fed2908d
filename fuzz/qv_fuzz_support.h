#pragma once
/// Pieces shared by the fuzz targets and their regression replay: a private HOME for the process,
/// a reader that splits one fuzzed input into typed fields, and the failure exit for a broken
/// invariant.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace QVFuzz {

/// Reports a broken invariant on standard error and aborts, which libFuzzer records as a crash
/// (and which fails the replaying test). Never returns.
[[noreturn]] inline void fail(const char* what, const std::string& detail = std::string()) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n%s\n", what, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

/// Aborts through `fail` when `condition` is false.
inline void check(bool condition, const char* what, const std::string& detail = std::string()) {
    if (!condition) {
        fail(what, detail);
    }
}

/// Points HOME at a new temporary folder and removes that folder when the process exits, so that
/// the log and trace files written by expected error reports never land in a real home. With
/// `inMemory` the folder is made under /dev/shm when that exists, for targets that write a file
/// on every run. Call once, before anything reads HOME (libFuzzer's `LLVMFuzzerInitialize`).
/// Aborts when no folder can be made. A crashing run leaves its folder behind.
inline void useTemporaryHome(bool inMemory = false) {
    static std::string home;
    std::error_code error;
    std::string parent = std::filesystem::temp_directory_path(error).string();
    if (error) {
        parent = "/tmp";
    }
    if (inMemory && std::filesystem::is_directory("/dev/shm", error)) {
        parent = "/dev/shm";
    }
    std::string pattern = parent + "/qv-fuzz-home.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        fail("cannot create a temporary HOME", pattern);
    }
    home = pattern;
    if (::setenv("HOME", home.c_str(), 1) != 0) {
        fail("cannot set HOME", home);
    }
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    });
}

/// The deepest nesting of arrays and objects in a JSON text the JSON library accepts (`[]` is 1, a
/// scalar 0), counted on the text itself: brackets and braces outside strings, up to the first NUL
/// (where the library's reading of a text ends). Independent of the plug-in's own count, so that
/// it can judge the plug-in's nesting limit.
inline size_t textNesting(const std::string& text) {
    size_t depth = 0;
    size_t deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (c == '\0') {
            break;
        }
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

/// Splits a fuzzed input into typed fields, front to back; once the bytes run out every field
/// reads as zero or empty. Simpler than libFuzzer's own provider and usable without clang, so the
/// regression replay builds with the project's normal compiler.
class InputReader {
  public:
    InputReader(const uint8_t* data, size_t size) : next(data), left(size) {}

    /// The next byte, 0 when none is left.
    uint8_t byte() {
        if (left == 0) {
            return 0;
        }
        --left;
        return *next++;
    }

    /// The next four bytes as a little-endian unsigned number.
    uint32_t word() {
        uint32_t value = 0;
        for (int shift = 0; shift < 32; shift += 8) {
            value |= static_cast<uint32_t>(byte()) << shift;
        }
        return value;
    }

    /// A text of at most `maxLength` bytes: one length byte, then that many bytes.
    std::string text(size_t maxLength) {
        const size_t wanted = std::min<size_t>(byte(), maxLength);
        const size_t taken = std::min(wanted, left);
        std::string value(reinterpret_cast<const char*>(next), taken);
        next += taken;
        left -= taken;
        return value;
    }

    /// Everything not read yet.
    std::string rest() {
        std::string value(reinterpret_cast<const char*>(next), left);
        next += left;
        left = 0;
        return value;
    }

    /// Number of bytes not read yet.
    size_t remaining() const { return left; }

  private:
    const uint8_t* next;
    size_t left;
};

}  // namespace QVFuzz
