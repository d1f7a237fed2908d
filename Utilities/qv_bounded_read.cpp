// Reading a bounded regular file without blocking on what its name turns out to be, and the
// words every report of a file that could not be read begins with.
#include "qv_file_utilities.h"

#include "qv_file_descriptor.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace QV {

template <typename Bytes>
FileHelper::ReadOutcome FileHelper::readRegularInto(const std::string& path, size_t maxBytes,
                                                    Bytes& content) {
    static_assert(sizeof(typename Bytes::value_type) == 1, "read into a container of bytes");
    content.clear();
    // Judged by name first, so that a FIFO or a device is not even opened (opening some devices
    // does something); then again on the descriptor, in case the name was replaced meanwhile.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? ReadOutcome::Missing : ReadOutcome::Failed;
    }
    if (const ReadOutcome byName = outcomeOfStatus(status, maxBytes); byName != ReadOutcome::Read) {
        return byName;
    }
    const FileDescriptor file(::open(path.c_str(), readWithoutBlocking));
    if (file.get() < 0) {
        return errno == ENOENT ? ReadOutcome::Missing : ReadOutcome::Failed;
    }
    if (::fstat(file.get(), &status) != 0) {
        return ReadOutcome::Failed;
    }
    if (!S_ISREG(status.st_mode)) {
        return ReadOutcome::NotRegular;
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
            return ReadOutcome::Failed;
        }
        if (count == 0) {
            break;
        }
        used += static_cast<size_t>(count);
    }
    if (used > maxBytes) {
        content.clear();
        return ReadOutcome::TooLarge;
    }
    content.resize(used);
    return ReadOutcome::Read;
}

FileHelper::ReadOutcome FileHelper::readRegularFile(const std::string& path, size_t maxBytes,
                                                    std::string& content) {
    return readRegularInto(path, maxBytes, content);
}

FileHelper::ReadOutcome FileHelper::readRegularFile(const std::string& path, size_t maxBytes,
                                                    std::vector<uint8_t>& content) {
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

}  // namespace QV
