#include "qv_file_utilities.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <system_error>
#include <utility>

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

// Closes a descriptor when it goes out of scope, leaving errno as it was: a failure being
// returned keeps its reason.
class Descriptor {
  public:
    explicit Descriptor(int descriptor = -1) : fd(descriptor) {}
    ~Descriptor() {
        if (fd >= 0) {
            const int reason = errno;
            ::close(fd);
            errno = reason;
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(int descriptor) {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = descriptor;
        return *this;
    }
    int get() const { return fd; }
    int release() { return std::exchange(fd, -1); }

  private:
    int fd;
};

std::string errnoText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Why the folder open as `folder` (shown as `shown`) must not hold this process's diagnostics
// files, or "" when it may. A folder that someone else owns or may write to could have its
// entries swapped for links or FIFOs between the plug-in's choice of a name and its use.
std::string folderProblem(int folder, const std::string& shown) {
    struct stat status {};
    if (::fstat(folder, &status) != 0) {
        return shown + " cannot be examined: " + errnoText(errno);
    }
    if (!S_ISDIR(status.st_mode)) {
        return shown + " is not a folder";
    }
    if (status.st_uid != ::geteuid()) {
        return shown + " belongs to user " + std::to_string(status.st_uid) + ", not to user " +
               std::to_string(::geteuid()) + " who runs this process";
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return shown + " can be written by other users (mode " + modeText(status.st_mode) + ")";
    }
    return {};
}

// A level of the data folder as `openDataLevel` found it.
struct DataLevel {
    int descriptor = -1;
    /// Why the level cannot be used, when `descriptor` is -1.
    std::string problem;
    /// `permission_denied` for a level that exists but is not fit (a link, another user's,
    /// writable by others); the system's error for one that cannot be made or opened.
    std::error_code error;
};

// Opens the level `name` below the folder open as `parent`, creating it (0755) when absent, and
// checks it. The caller owns the descriptor returned.
DataLevel openDataLevel(int parent, const std::string& name, const std::string& shown) {
    constexpr mode_t ownerWritable = 0755;
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const std::error_code refused = std::make_error_code(std::errc::permission_denied);
    auto failed = [&](int error, const std::string& problem) {
        return DataLevel{-1, shown + problem, std::error_code(error, std::generic_category())};
    };
    for (int attempt = 0; attempt < 2; ++attempt) {
        Descriptor level(::openat(parent, name.c_str(), flags));
        if (level.get() < 0 && errno == ENOENT) {
            if (::mkdirat(parent, name.c_str(), ownerWritable) != 0) {
                if (errno == EEXIST) {
                    continue;  // made by another process meanwhile: examine it
                }
                return failed(errno, " cannot be created: " + errnoText(errno));
            }
            level = ::openat(parent, name.c_str(), flags);
            // The umask may have narrowed the mode; the folder is made 0755 whatever it was.
            if (level.get() >= 0 && ::fchmod(level.get(), ownerWritable) != 0) {
                return failed(errno, " cannot be given mode 0755: " + errnoText(errno));
            }
        }
        if (level.get() < 0) {
            const int error = errno;
            struct stat status {};
            if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(status.st_mode)) {
                return DataLevel{-1, shown + " is a symbolic link", refused};
            }
            if (error == ENOTDIR) {
                return failed(error, " is not a folder");
            }
            return failed(error, " cannot be opened: " + errnoText(error));
        }
        std::string problem = folderProblem(level.get(), shown);
        if (!problem.empty()) {
            return DataLevel{-1, std::move(problem), refused};
        }
        return DataLevel{level.release(), {}, {}};
    }
    return DataLevel{-1, shown + " keeps changing", std::make_error_code(std::errc::io_error)};
}

std::atomic<bool> saidDataFolder{false};

// The data folder, or with `withTraces` its "traces/" folder (see `appdata_qv_dir`). The levels are
// opened one below the other through descriptors, so what is checked is what the next level is
// looked up in; once checked, no other user can replace a level, so the path given out names the
// same folders when callers use it.
std::string checkedDataFolder(bool withTraces) {
    const std::string home = homeFolder();
    std::string base;
    std::vector<std::string> levels;
    if (home.empty()) {
        base = FileHelper::path_with_slash(fs::temp_directory_path().string());
        levels = {"Quorvex"};
    } else {
        base = FileHelper::path_with_slash(home);
        levels = {".local", "share", "Quorvex"};
    }
    if (withTraces) {
        levels.emplace_back(FileHelper::traceFolderName);
    }
    // The base is the user's own home (or the system's temporary folder): not judged, and never
    // made. Only the plug-in's own folders are made below it; a home that is not there, or a
    // relative one (which would put the files below whatever the current folder is), gets none.
    const std::string which = home.empty() ? "the temporary folder " : "the home folder ";
    std::string problem;
    std::error_code error = std::make_error_code(std::errc::invalid_argument);
    Descriptor folder;
    if (base.front() != '/') {
        problem = which + base + " is not an absolute path";
    } else {
        folder = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder.get() < 0) {
            error = std::error_code(errno, std::generic_category());
            problem =
                which + base +
                (errno == ENOENT ? " does not exist" : " cannot be opened: " + error.message());
        }
    }
    if (!problem.empty()) {
        FileHelper::sayOnce(saidDataFolder, "no log or trace files are written: " + problem);
        throw fs::filesystem_error(problem, base, error);
    }
    std::string path = base;
    for (const std::string& level : levels) {
        const DataLevel next = openDataLevel(folder.get(), level, path + level);
        if (next.descriptor < 0) {
            FileHelper::sayOnce(saidDataFolder,
                                "no log or trace files are written: " + next.problem);
            throw fs::filesystem_error(next.problem, path + level, next.error);
        }
        folder = next.descriptor;
        path += level + "/";
    }
    return path;
}

// An anchor inside this library for the dynamic loader's address lookup.
void moduleAnchor() {}

}  // namespace

std::string FileHelper::appdata_qv_dir() {
    return checkedDataFolder(false);
}

std::string FileHelper::traces_dir() {
    return checkedDataFolder(true);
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
        // Anything left under the name counts as existing: a link is never written through.
        if (fs::symlink_status(candidate, error).type() == fs::file_type::not_found) {
            return candidate;
        }
        // Not through a link, and without waiting for a writer if the name is a FIFO.
        const Descriptor descriptor(
            ::open(candidate.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
        struct stat status {};
        if (descriptor.get() < 0 || ::fstat(descriptor.get(), &status) != 0 ||
            !S_ISREG(status.st_mode)) {
            continue;
        }
        const bool free = ::flock(descriptor.get(), LOCK_EX | LOCK_NB) == 0;
        if (free) {
            ::flock(descriptor.get(), LOCK_UN);
        }
        if (!free) {
            continue;
        }
        fs::rename(candidate, base + suffix + ".bak", error);
        if (error) {
            continue;
        }
        return candidate;
    }
    // Every name is in use. Handing one out anyway would truncate another process's file.
    return {};
}

std::string FileHelper::openNextOutputFile(const std::string& folder, const std::string& fileName,
                                           std::ofstream& stream, std::string* problem) {
    if (stream.is_open()) {
        stream.close();
    }
    const fs::path name = fs::path(fileName).filename();
    const std::string numbered = name.has_extension()
                                     ? "with .1 to .99 before " + name.extension().string()
                                     : "with .1 to .99 added";
    std::string why = "every name for it in " + path_with_slash(folder) + " (" + name.string() +
                      ", and " + numbered + ") is in use";
    // A name can be taken between its choice and the exclusive create (another process choosing
    // at the same moment); the next choice then gives a later name. A few rounds are plenty.
    for (int round = 0; round < 4; ++round) {
        const std::string path = notUsedFileInDirBackupAndGet(folder, fileName);
        if (path.empty()) {
            break;
        }
        Descriptor descriptor(::open(
            path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644));
        if (descriptor.get() < 0) {
            if (errno == EEXIST) {
                continue;
            }
            why = path + " cannot be created: " + errnoText(errno);
            break;
        }
        // Locked at once: the lock is what makes other processes leave the file alone.
        (void)::flock(descriptor.get(), LOCK_EX | LOCK_NB);
        __gnu_cxx::stdio_filebuf<char> adopted(descriptor.get(), std::ios::out, BUFSIZ);
        if (!adopted.is_open()) {
            why = path + " cannot be written: " + errnoText(errno);
            break;
        }
        // The buffer closes the file from now on.
        descriptor.release();
        stream.rdbuf()->swap(adopted);
        stream.clear();
        return path;
    }
    stream.setstate(std::ios::failbit);
    if (problem != nullptr) {
        *problem = why;
    }
    return {};
}

uint64_t FileHelper::outputFileSizeLimit(const std::string& folder) noexcept {
    std::error_code error;
    const fs::space_info space = fs::space(folder, error);
    if (error || space.available == static_cast<std::uintmax_t>(-1)) {
        return defaultOutputFileSizeLimit;
    }
    if (space.available < 163840) {
        return 16384;
    }
    if (space.available < 1048576000) {
        return space.available / 10;
    }
    return defaultOutputFileSizeLimit;
}

void FileHelper::sayOnce(std::atomic<bool>& said, const std::string& text) {
    // Relaxed: only one of the callers has to win; nothing else is published through the flag.
    if (said.exchange(true, std::memory_order_relaxed)) {
        return;
    }
    const std::string line = "Quorvex plug-in: " + text + "\n";
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    (void)std::fflush(stderr);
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

namespace {

// Reads the regular file at `path` into `content` (a byte container), at most `maxBytes` bytes.
template <typename Bytes>
FileHelper::ReadOutcome readRegularInto(const std::string& path, size_t maxBytes, Bytes& content) {
    using Outcome = FileHelper::ReadOutcome;
    static_assert(sizeof(typename Bytes::value_type) == 1, "read into a container of bytes");
    content.clear();
    // Judged by name first, so that a FIFO or a device is not even opened (opening some devices
    // does something); then again on the descriptor, in case the name was replaced meanwhile.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? Outcome::Missing : Outcome::Failed;
    }
    if (!S_ISREG(status.st_mode)) {
        return Outcome::NotRegular;
    }
    if (static_cast<uintmax_t>(status.st_size) > maxBytes) {
        return Outcome::TooLarge;
    }
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        return errno == ENOENT ? Outcome::Missing : Outcome::Failed;
    }
    if (::fstat(file.get(), &status) != 0) {
        return Outcome::Failed;
    }
    if (!S_ISREG(status.st_mode)) {
        return Outcome::NotRegular;
    }
    // The size is only a hint: a file may grow while it is read, and some report 0. At most
    // `maxBytes` + 1 bytes are taken, the last one only to see that the limit is passed.
    const size_t limit = maxBytes == SIZE_MAX ? maxBytes : maxBytes + 1;
    size_t capacity = std::min(static_cast<size_t>(status.st_size) + 1, limit);
    size_t used = 0;
    content.resize(capacity);
    for (;;) {
        if (used == capacity) {
            if (capacity == limit) {
                break;
            }
            capacity = std::min(std::max(capacity * 2, size_t{65536}), limit);
            content.resize(capacity);
        }
        const ssize_t count = ::read(file.get(), content.data() + used, capacity - used);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            content.clear();
            return Outcome::Failed;
        }
        if (count == 0) {
            break;
        }
        used += static_cast<size_t>(count);
    }
    if (used > maxBytes) {
        content.clear();
        return Outcome::TooLarge;
    }
    content.resize(used);
    return Outcome::Read;
}

}  // namespace

FileHelper::ReadOutcome FileHelper::readRegularFile(const std::string& path, size_t maxBytes,
                                                    std::string& content) {
    return readRegularInto(path, maxBytes, content);
}

std::string FileHelper::readFailureText(const std::string& path, ReadOutcome outcome,
                                        size_t maxBytes) {
    std::string message = "Error reading file " + path;
    if (outcome == ReadOutcome::NotRegular) {
        message += ": not a regular file";
    } else if (outcome == ReadOutcome::TooLarge) {
        message += ": larger than " + std::to_string(maxBytes) + " bytes";
    }
    return message;
}

template <typename T>
std::vector<T> FileHelper::file2vector(const std::string& path, size_t maxBytes) {
    std::vector<T> content;
    const ReadOutcome outcome = readRegularInto(path, maxBytes, content);
    if (outcome != ReadOutcome::Read) {
        QV_ERROR_ADD(ErrorType::Error, QVErrorID::ErrFileRead,
                     readFailureText(path, outcome, maxBytes));
    }
    return content;
}

template std::vector<uint8_t> FileHelper::file2vector<uint8_t>(const std::string&, size_t);

std::string FileHelper::file2string(const std::string& path, bool /*binaryMode*/, size_t maxBytes) {
    std::string content;
    const ReadOutcome outcome = readRegularInto(path, maxBytes, content);
    if (outcome != ReadOutcome::Read) {
        QV_ERROR_ADD(ErrorType::Error, QVErrorID::ErrFileRead,
                     readFailureText(path, outcome, maxBytes));
    }
    return content;
}

void FileHelper::refuseIrregularFile(const std::string& path, size_t maxBytes) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return;
    }
    const ReadOutcome outcome = outcomeOfStatus(status, maxBytes);
    if (outcome != ReadOutcome::Read) {
        QV_ERROR_ADD(ErrorType::Error, QVErrorID::ErrFileRead,
                     readFailureText(path, outcome, maxBytes));
    }
}

int FileHelper::openRegularFile(const std::string& path, size_t maxBytes) {
    refuseIrregularFile(path, maxBytes);
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        return -1;
    }
    struct stat status {};
    const ReadOutcome outcome =
        ::fstat(file.get(), &status) != 0 ? ReadOutcome::Failed : outcomeOfStatus(status, maxBytes);
    if (outcome != ReadOutcome::Read) {
        QV_ERROR_ADD(ErrorType::Error, QVErrorID::ErrFileRead,
                     readFailureText(path, outcome, maxBytes));
    }
    return file.release();
}

FileHelper::ReadOutcome FileHelper::outcomeOfStatus(const struct stat& status, size_t maxBytes) {
    return !S_ISREG(status.st_mode)                            ? ReadOutcome::NotRegular
           : static_cast<uintmax_t>(status.st_size) > maxBytes ? ReadOutcome::TooLarge
                                                               : ReadOutcome::Read;
}

std::string FileHelper::descriptorPath(int descriptor, const std::string& fallback) {
    if (descriptor < 0) {
        return fallback;
    }
    std::string path = "/proc/self/fd/" + std::to_string(descriptor);
    return ::access(path.c_str(), R_OK) == 0 ? path : fallback;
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
