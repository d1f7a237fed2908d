#pragma once
/// Looking into texts the system wrote: reports, logs, program output.

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace QVTest {

/// The lines of `text`, without their line ends; a last line without one counts too.
inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

/// The number of times `part` occurs in `text`, not overlapping; 0 for an empty `part`.
inline size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos && !part.empty();
         at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

}  // namespace QVTest
