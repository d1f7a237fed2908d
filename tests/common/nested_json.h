#pragma once
/// JSON texts nested to a chosen depth, for the tests of the nesting limit. They are built as
/// text, without recursion, and the JSON library's parser and destructor keep their nesting on the
/// heap, so neither making nor dropping such a document uses stack in proportion to its depth.

#include <cstddef>
#include <string>

namespace QVTest {

/// Nesting deep enough that a walk recursing once per level overflows a thread's stack.
inline constexpr size_t kStackBreakingNesting = 200000;

/// The nesting of the smallest manifest known to break such a walk on a core's thread: 50,000
/// arrays, 100 kB, well within what a manifest file may hold.
inline constexpr size_t kManifestBreakingNesting = 50000;

/// `levels` arrays nested around `core`: "[[" ... core ... "]]"; `core` alone for 0 levels.
inline std::string nestedArrays(size_t levels, const std::string& core = std::string()) {
    std::string text;
    text.reserve(2 * levels + core.size());
    text.append(levels, '[');
    text += core;
    text.append(levels, ']');
    return text;
}

/// `levels` objects nested around `core`: {"k":{"k": ... core ... }}.
inline std::string nestedObjects(size_t levels, const std::string& core) {
    std::string text;
    text.reserve(6 * levels + core.size());
    for (size_t i = 0; i < levels; ++i) {
        text += "{\"k\":";
    }
    text += core;
    text.append(levels, '}');
    return text;
}

}  // namespace QVTest
