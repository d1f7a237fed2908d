// The per-user data folder and its trace folder, made and checked level by level below the home
// folder, and the folders the plug-in makes for its output files.
#include "qv_file_utilities.h"

#include "qv_file_descriptor.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace QV {

namespace {

// The mode of every folder made here, set explicitly whatever the umask: with a permissive umask
// a plain create would leave it writable by others, and the log and trace files opened with
// truncation inside could then be swapped for links to other files. Creating with 0755 (narrowed
// further by the umask) and then setting 0755 means no folder is writable by others at any moment.
constexpr mode_t ownerWritable = 0755;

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
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const std::error_code refused = std::make_error_code(std::errc::permission_denied);
    auto failed = [&](int error, const std::string& problem) {
        return DataLevel{-1, shown + problem, std::error_code(error, std::generic_category())};
    };
    for (int attempt = 0; attempt < 2; ++attempt) {
        FileDescriptor level(::openat(parent, name.c_str(), flags));
        if (level.get() < 0 && errno == ENOENT) {
            if (::mkdirat(parent, name.c_str(), ownerWritable) != 0) {
                if (errno == EEXIST) {
                    continue;  // made by another process meanwhile: examine it
                }
                return failed(errno, " cannot be created: " + errnoText(errno));
            }
            level = ::openat(parent, name.c_str(), flags);
            // The umask may have narrowed the mode.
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
    FileDescriptor folder;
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

}  // namespace

std::string FileHelper::appdata_qv_dir() {
    return checkedDataFolder(false);
}

std::string FileHelper::traces_dir() {
    return checkedDataFolder(true);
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

void FileHelper::createFolderOwnerWritable(const std::string& folder) {
    fs::path partial;
    for (const fs::path& component : fs::path(folder)) {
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

}  // namespace QV
