// The plug-in's output files (the log, the trace files): the name each next file takes with the
// previous one kept as its ".bak", its exclusive creation and lock, and the size after which the
// next one begins.
#include "qv_file_utilities.h"

#include "qv_file_descriptor.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <ext/stdio_filebuf.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace QV {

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
        const FileDescriptor descriptor(
            ::open(candidate.c_str(), readWithoutBlocking | O_NOFOLLOW));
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
        FileDescriptor descriptor(::open(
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
