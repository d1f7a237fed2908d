#pragma once
/// The open-file descriptor that the file helpers' sources share: closed on scope exit, with the
/// way they open a file to read and word a system error. Private to the utilities.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace QV {

/// Opening a name to read without waiting on what it turns out to be (a FIFO without a writer)
/// and without making a terminal the process's controlling one.
inline constexpr int readWithoutBlocking = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

/// Closes a descriptor when it goes out of scope, leaving errno as it was: a failure being
/// returned keeps its reason.
class FileDescriptor {
  public:
    explicit FileDescriptor(int descriptor = -1) : fd(descriptor) {}
    ~FileDescriptor() {
        if (fd >= 0) {
            const int reason = errno;
            ::close(fd);
            errno = reason;
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    /// Closes the descriptor held, if any, and holds `descriptor`.
    FileDescriptor& operator=(int descriptor) {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = descriptor;
        return *this;
    }
    /// The descriptor, -1 when none is held.
    int get() const { return fd; }
    /// Gives the descriptor up to the caller, who closes it.
    int release() { return std::exchange(fd, -1); }

  private:
    int fd;
};

/// The system's text for the error number `error`.
inline std::string errnoText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

}  // namespace QV
