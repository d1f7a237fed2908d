#pragma once
/// Files for the tests: a private temporary folder, and reading and writing whole files.

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace QVTest {

/// The whole content of a file, or no value when it cannot be opened.
inline std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

/// The whole content of a file; empty when it cannot be opened.
inline std::string fileText(const std::filesystem::path& path) {
    return readFile(path).value_or("");
}

/// Writes `content` to `path`, replacing the file; throws `std::runtime_error` when it cannot.
inline void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    file.flush();
    if (!file) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

/// A new, empty folder below the system's temporary folder (mode 0700, as `mkdtemp` makes it),
/// removed with its content on destruction.
class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-test.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        folderPath = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(folderPath, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    /// The folder's path, without a trailing slash.
    const std::string& path() const { return folderPath; }

    /// Writes `content` to `name` (which may hold folders, made as needed) inside the folder and
    /// returns the file's path.
    std::string write(const std::string& name, const std::string& content) const {
        const std::filesystem::path file = std::filesystem::path(folderPath) / name;
        std::filesystem::create_directories(file.parent_path());
        writeFile(file, content);
        return file.string();
    }

  private:
    std::string folderPath;
};

}  // namespace QVTest
