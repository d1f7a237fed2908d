/*
 * Runs test code in forked children that stand in for a second process and hands their results
 * back to the parent. Each child uses two pipes: it writes the int its body returned into the
 * first, then blocks on the second until the parent closes the write end. The stderr capture and
 * the lock holder are built on that class, so whatever a body opens or locks lasts until the child
 * is let go.
 */
#include "qv_test_support.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace QV::test {

namespace {

[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The release ends of the children still alive. A new child closes its copies: otherwise an
// earlier child would not see its release until the later one had exited too.
std::vector<int>& openReleaseEnds() {
    static std::vector<int> ends;
    return ends;
}

}  // namespace

ScopedUmask::ScopedUmask(mode_t mask) : previous(::umask(mask)) {}

ScopedUmask::~ScopedUmask() {
    ::umask(previous);
}

unsigned permissionBits(const std::string& path) {
    struct stat status {};
    // `stat` follows symbolic links, so a link yields the bits of its target.
    if (::stat(path.c_str(), &status) != 0) {
        throwErrno("stat");
    }
    // Drops the file type and keeps the special bits: a mode of 0100644 gives 0644.
    return static_cast<unsigned>(status.st_mode) & 07777U;
}

ChildProcess::ChildProcess(const std::function<int()>& body) {
    int ready[2];
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        throwErrno("pipe2");
    }
    if (::pipe2(release, O_CLOEXEC) != 0) {
        throwErrno("pipe2");
    }
    // Buffered output would otherwise be written twice, once by each process.
    std::fflush(nullptr);
    child = ::fork();
    if (child < 0) {
        throwErrno("fork");
    }
    if (child == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        for (int end : openReleaseEnds()) {
            ::close(end);
        }
        int value = 100;
        try {
            value = body();
        } catch (...) {
            value = 100;
        }
        // `_exit` does not flush stdio, so text the body printed would be lost without this.
        std::fflush(nullptr);
        (void)!::write(ready[1], &value, sizeof(value));
        // Holds on until the parent closes its end of the pipe (or dies).
        char byte = 0;
        while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::_exit(value & 0xff);
    }
    ::close(ready[1]);
    ::close(release[0]);
    releaseWrite = release[1];
    openReleaseEnds().push_back(releaseWrite);
    int value = -1;
    ssize_t got = -1;
    do {
        got = ::read(ready[0], &value, sizeof(value));
    } while (got < 0 && errno == EINTR);
    ::close(ready[0]);
    // A child that died first gives end of file: `got` is 0 and the result is -1.
    bodyResult = got == static_cast<ssize_t>(sizeof(value)) ? value : -1;
}

ChildProcess::~ChildProcess() {
    finish();
}

// The stored status makes a second call, such as the destructor's, return early instead of closing
// a descriptor number that may have been reused.
int ChildProcess::finish() {
    if (exitStatus) {
        return *exitStatus;
    }
    ::close(releaseWrite);
    std::erase(openReleaseEnds(), releaseWrite);
    int status = 0;
    pid_t waited = -1;
    do {
        waited = ::waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    exitStatus = waited == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return *exitStatus;
}

int runInChild(const std::function<int()>& body) {
    ChildProcess process(body);
    process.finish();
    return process.result();
}

ChildRun runInChildCapturingStderr(const std::function<int()>& body) {
    const TempFolder folder;
    const std::string path = folder.path() + "/stderr";
    const int result = runInChild([&] {
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (file < 0 || ::dup2(file, STDERR_FILENO) < 0) {
            return 101;
        }
        ::close(file);
        return body();
    });
    // The child has exited by now, so the file is complete; it is read before `folder` goes out of
    // scope.
    return ChildRun{result, readFile(path).value_or("")};
}

LockHolder::LockHolder(const std::vector<std::string>& paths)
    : holder([&paths] {
          for (const std::string& path : paths) {
              // The descriptors stay open, and the locks held, until the child exits.
              const int descriptor = ::open(path.c_str(), O_RDONLY);
              // With LOCK_NB a lock held elsewhere is refused at once; waiting for it would also
              // block the parent, which is reading the result.
              if (descriptor < 0 || ::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
                  return 1;
              }
          }
          return 0;
      }) {
    // Throwing here still destroys `holder`, which ends the child and releases the locks it did
    // get.
    if (holder.result() != 0) {
        throw std::runtime_error("the lock holder could not lock every file");
    }
}

}  // namespace QV::test
