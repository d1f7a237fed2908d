#include "qv_file_utilities.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <regex>
#include <system_error>

extern char* program_invocation_name;

namespace fs = std::filesystem;

namespace QV {

namespace {

// Creates `folder` and its missing parents. Each folder made here gets 0755 explicitly: with a
// permissive umask a plain create would leave it writable by others, and the log and trace files
// opened with truncation inside could then be swapped for links to other files. Creating with
// 0755 (narrowed further by the umask) and then setting 0755 means no folder is writable by others
// at any moment. Folders that exist already keep their mode.
void createFolderOwnerWritable(const fs::path& folder) {
    constexpr mode_t ownerWritable = 0755;
    fs::path partial;
    for (const fs::path& component : folder) {
        partial /= component;
        if (component.empty() || fs::exists(partial)) {
            continue;
        }
        if (::mkdir(partial.c_str(), ownerWritable) != 0) {
            const int error = errno;
            // Another process may have made it meanwhile; anything else is the caller's error.
            if (error == EEXIST && fs::is_directory(partial)) {
                continue;
            }
            throw fs::filesystem_error("cannot create directory", partial,
                                       std::error_code(error, std::generic_category()));
        }
        if (::chmod(partial.c_str(), ownerWritable) != 0) {
            throw fs::filesystem_error("cannot set permissions", partial,
                                       std::error_code(errno, std::generic_category()));
        }
    }
}

std::string homeFolder() {
    if (const char* home = std::getenv("HOME")) {
        return home;
    }
    long bufferSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (bufferSize <= 0) {
        bufferSize = 16384;
    }
    std::vector<char> buffer(static_cast<size_t>(bufferSize));
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
        result != nullptr && result->pw_dir != nullptr) {
        return result->pw_dir;
    }
    return {};
}

// An anchor inside this library for the dynamic loader's address lookup.
void moduleAnchor() {}

}  // namespace

std::string FileHelper::appdata_qv_dir() {
    const std::string home = homeFolder();
    std::string folder;
    if (home.empty()) {
        folder = path_with_slash(fs::temp_directory_path().string()) + "Quorvex/";
    } else {
        folder = path_with_slash(home) + ".local/share/Quorvex/";
    }
    if (!fs::exists(folder)) {
        createFolderOwnerWritable(folder);
    }
    return folder;
}

std::string FileHelper::path_with_slash(const std::string& path) {
    if (path.empty()) {
        return {};
    }
    // Rebuilding from the components folds runs of separators.
    fs::path rebuilt;
    for (const fs::path& component : fs::path(path)) {
        if (!component.empty()) {
            rebuilt /= component;
        }
    }
    std::string result = rebuilt.generic_string();
    if (result.empty() || result.back() != '/') {
        result += '/';
    }
    return result;
}

std::string FileHelper::notUsedFileInDirBackupAndGet(const std::string& folder,
                                                     const std::string& fileName) {
    const fs::path name = fs::path(fileName).filename();
    const std::string stem = name.stem().string();
    const std::string extension = name.extension().string();
    const std::string base = path_with_slash(folder) + stem;
    if (!fs::exists(folder)) {
        createFolderOwnerWritable(folder);
    }
    for (int i = 0; i < 100; ++i) {
        const std::string suffix = i == 0 ? std::string() : "." + std::to_string(i);
        const std::string candidate = base + suffix + extension;
        std::error_code error;
        // A link left under the name counts as existing: it is never written through.
        if (fs::symlink_status(candidate, error).type() == fs::file_type::not_found) {
            return candidate;
        }
        const int descriptor = ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) {
            continue;
        }
        const bool free = ::flock(descriptor, LOCK_EX | LOCK_NB) == 0;
        if (free) {
            ::flock(descriptor, LOCK_UN);
        }
        ::close(descriptor);
        if (!free) {
            continue;
        }
        fs::rename(candidate, base + suffix + ".bak", error);
        if (error) {
            continue;
        }
        return candidate;
    }
    return base + extension;
}

void FileHelper::module_path(std::string* folder, std::string* name, bool ofProgram) {
    std::string path;
    if (!ofProgram) {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&moduleAnchor), &info) != 0 &&
            info.dli_fname != nullptr) {
            path = info.dli_fname;
        }
    }
    if (ofProgram || path.empty()) {
        const std::string invocation =
            program_invocation_name != nullptr ? program_invocation_name : "";
        std::error_code error;
        const fs::path canonical = fs::weakly_canonical(invocation, error);
        path = error ? invocation : canonical.string();
    }
    const fs::path asPath(path);
    if (folder != nullptr) {
        std::string parent = asPath.parent_path().string();
        if (!parent.empty() && parent.back() != '/') {
            parent += '/';
        }
        *folder = parent;
    }
    if (name != nullptr) {
        *name = asPath.filename().stem().string();
    }
}

int32_t FileHelper::count_files_matching_wildcard(const std::string& folder,
                                                  const std::string& wildcard) {
    std::string pattern;
    for (char c : wildcard) {
        pattern += c == '*' ? std::string(".*") : std::string(1, c);
    }
    pattern = "^" + pattern;
    for (char& c : pattern) {
        if (c == '?') {
            c = '.';
        }
    }
    const std::regex expression(pattern, std::regex::ECMAScript);
    int32_t count = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        // An entry that vanished during the walk reports no type and is taken through its status.
        std::error_code error;
        fs::file_type type = entry.symlink_status(error).type();
        if (type == fs::file_type::none || type == fs::file_type::unknown ||
            type == fs::file_type::symlink) {
            type = entry.status(error).type();
        }
        if (type == fs::file_type::directory) {
            continue;
        }
        if (std::regex_match(entry.path().filename().string(), expression)) {
            ++count;
        }
    }
    return count;
}

template std::vector<uint8_t> FileHelper::file2vector<uint8_t>(const std::string&);

std::string FileHelper::file2string(const std::string& path, bool binaryMode) {
    std::ifstream file(path, binaryMode ? std::ios::in | std::ios::binary : std::ios::in);
    if (!file.is_open() || isFolder(path)) {
        QV_ERROR_ADD(ErrorType::Error, QVErrorID::ErrFileRead, "Error reading file " + path);
    }
    try {
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        // The file buffer raises its read errors itself, whatever the stream's exception mask.
    }
    QV_ERROR_ADD(ErrorType::Error, QVErrorID::ErrFileRead, "Error reading file " + path);
}

bool FileHelper::isFolder(const std::string& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

namespace {

// Exposes the descriptor of a standard file buffer, which the standard stream does not.
class LockingFileBuf : public std::filebuf {
  public:
    /// The descriptor, or -1 when no file is open (the library's own accessor must not be asked
    /// then).
    int descriptor() { return is_open() ? _M_file.fd() : -1; }
};

}  // namespace

void FileHelper::lockFileStreamUnderlyingFileHandle(std::ofstream& stream) {
    LockingFileBuf buffer;
    buffer.swap(*stream.rdbuf());
    const int descriptor = buffer.descriptor();
    if (descriptor >= 0) {
        // Whether the lock is granted does not matter: it only tells other processes to skip.
        (void)::flock(descriptor, LOCK_EX | LOCK_NB);
    }
    stream.rdbuf()->swap(buffer);
}

}  // namespace QV
