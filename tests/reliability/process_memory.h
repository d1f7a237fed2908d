#pragma once
/// The resident memory of the calling process, as the kernel reports it.

#include <unistd.h>

#include <cstddef>
#include <fstream>

namespace reliability {

/// Resident set size in bytes, read from /proc/self/statm; 0 when it cannot be read.
inline size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t totalPages = 0;
    size_t residentPages = 0;
    if (!(statm >> totalPages >> residentPages)) {
        return 0;
    }
    return residentPages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace reliability
