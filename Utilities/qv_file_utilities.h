#pragma once
/// File-system helpers shared by the plug-in: the per-user data folder, output-file choice with a
/// ".bak" backup, the plug-in's own path, wildcard counting and whole-file reading.

#include "qv_error_handling.h"
#include "qv_export.h"

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace QV {

/// Stateless file-system helpers. Functions that create or walk folders let the standard
/// library's `std::filesystem::filesystem_error` propagate.
class QV_EXPORT FileHelper {
  public:
    /// The per-user data folder "<HOME>/.local/share/Quorvex/" (trailing slash), created with its
    /// missing parents when absent. Without a usable home it is "<temp>/Quorvex/". Folders it
    /// creates get mode 0755 whatever the umask; an existing folder keeps its mode.
    static std::string appdata_qv_dir();

    /// `path` in generic form ending in one "/", runs of separators folded; "" for "".
    static std::string path_with_slash(const std::string& path);

    /// The full path of the file to write next for `fileName` (only its last component counts) in
    /// `folder`, creating the folder (mode 0755) when absent. An existing, unlocked file of that
    /// name is moved to its ".bak" name; a file another process holds locked is skipped for the
    /// names with ".1" ... ".99" before the extension. A name that a symbolic link occupies is
    /// never given out as free (the caller truncates what it opens). When all 100 names are
    /// taken, the plain name is returned although in use.
    static std::string notUsedFileInDirBackupAndGet(const std::string& folder,
                                                    const std::string& fileName);

    /// Fills the outputs given: the folder (with trailing "/") and the stem of the file of this
    /// library (or, with `ofProgram`, of the running program).
    static void module_path(std::string* folder, std::string* name, bool ofProgram = false);

    /// Number of non-folder entries below `folder` (recursively; links to folders not followed)
    /// whose names match `wildcard` in full. "*" matches any text and "?" one character; every
    /// other character keeps its regular-expression meaning (so "a.b" also matches "axb"). A
    /// folder that is missing or cannot be walked raises `std::filesystem::filesystem_error`; a
    /// wildcard that is no valid expression raises `std::regex_error`.
    static int32_t count_files_matching_wildcard(const std::string& folder,
                                                 const std::string& wildcard);

    /// The whole content of the file at `path`, read in binary mode. A file that cannot be opened
    /// or read (a folder, a stream without a size, a read error) is reported as `ErrFileRead`
    /// "Error reading file <path>" (raises `QVException`).
    template <typename T>
    static std::vector<T> file2vector(const std::string& path);

    /// The whole content of the file at `path` as text. `binaryMode` opens the file in binary
    /// instead of text mode; on Linux both read the bytes unchanged (line ends included), the flag
    /// only matters on platforms that translate line ends. A file that cannot be opened or read
    /// (a folder, a read error) is reported as `ErrFileRead` "Error reading file <path>" (raises
    /// `QVException`).
    static std::string file2string(const std::string& path, bool binaryMode = false);

    /// Takes an exclusive, non-blocking advisory lock on the file under `stream`, ignoring whether
    /// it is granted; the lock lasts until the file is closed. The stream stays usable.
    static void lockFileStreamUnderlyingFileHandle(std::ofstream& stream);

  private:
    // A folder opens like a file on Linux, but its size and content are no file's.
    static bool isFolder(const std::string& path);
};

template <typename T>
std::vector<T> FileHelper::file2vector(const std::string& path) {
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file.is_open() || isFolder(path)) {
        QV_ERROR_ADD(ErrorType::Error, QVErrorID::ErrFileRead, "Error reading file " + path);
    }
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    file.seekg(0, std::ios::beg);
    if (size < 0) {
        QV_ERROR_ADD(ErrorType::Error, QVErrorID::ErrFileRead, "Error reading file " + path);
    }
    std::vector<T> content(static_cast<size_t>(size) / sizeof(T));
    if (!content.empty() && !file.read(reinterpret_cast<char*>(content.data()),
                                       static_cast<std::streamsize>(content.size() * sizeof(T)))) {
        QV_ERROR_ADD(ErrorType::Error, QVErrorID::ErrFileRead, "Error reading file " + path);
    }
    return content;
}

extern template std::vector<uint8_t> FileHelper::file2vector<uint8_t>(const std::string&);

}  // namespace QV
