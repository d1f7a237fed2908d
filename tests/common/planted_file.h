#pragma once
/// What a test puts where the plug-in expects a regular file: a FIFO, a link to /dev/zero, a
/// folder, or a sparse file of a chosen size.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace QVTest {

enum class Planted { Fifo, LinkToDevZero, Folder, SizedFile };

/// Replaces whatever is at `path` by `what`. A sized file holds `content` followed by zero bytes
/// up to `size` bytes, sparse, so that a size past a limit costs nothing. Returns false when the
/// thing could not be made.
inline bool plantFile(const std::string& path, Planted what, size_t size = 0,
                      const std::string& content = "") {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    switch (what) {
        case Planted::Fifo:
            return ::mkfifo(path.c_str(), 0600) == 0;
        case Planted::LinkToDevZero:
            std::filesystem::create_symlink("/dev/zero", path, error);
            return !error;
        case Planted::Folder:
            return std::filesystem::create_directory(path, error);
        case Planted::SizedFile:
            std::ofstream(path, std::ios::binary) << content;
            return ::truncate(path.c_str(), static_cast<off_t>(size)) == 0;
    }
    return false;
}

}  // namespace QVTest
