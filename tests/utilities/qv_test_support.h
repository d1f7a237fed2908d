#pragma once
/// Helpers shared by the utility tests: private HOME folders, environment overrides, file
/// reading, and child processes that act as a second process (a lock holder, a fresh singleton).

#include "scoped_env.h"
#include "test_files.h"
#include "text_search.h"

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace QV::test {

using QVTest::readFile;
using QVTest::ScopedEnv;
using QVTest::TempFolder;
using QVTest::writeFile;

/// Sets the process's umask for the lifetime of the object.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask);
    ~ScopedUmask();
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t previous;
};

/// The permission bits of `path` (0755 and the like).
unsigned permissionBits(const std::string& path);

/// A forked child process: the child runs `body` and reports its result to the parent, then stays
/// alive (holding whatever it opened or locked) until the parent calls `finish`. The child only
/// leaves through `_exit`, so it never runs the parent's test framework. Use from a process with
/// no other threads.
class ChildProcess {
  public:
    /// Forks and blocks until the child has run `body` (or died). An exception leaving `body`
    /// counts as result 100.
    explicit ChildProcess(const std::function<int()>& body);
    /// Lets the child go (as `finish`) if that has not happened yet.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /// The value `body` returned in the child; -1 when the child died before reporting.
    int result() const { return bodyResult; }
    /// Lets the child exit and blocks until it has; returns its exit status, -1 when it did not
    /// exit normally.
    int finish();

  private:
    pid_t child = -1;
    int releaseWrite = -1;
    int bodyResult = -1;
    std::optional<int> exitStatus;
};

/// Runs `body` in a forked child and returns its result (see `ChildProcess`).
int runInChild(const std::function<int()>& body);

/// What a child run by `runInChildCapturingStderr` gave back.
struct ChildRun {
    int result;
    /// Everything the child wrote to its standard error.
    std::string standardError;
};

/// Runs `body` in a forked child as `runInChild` does, with the child's standard error sent to
/// a file, and returns the result and that text.
ChildRun runInChildCapturingStderr(const std::function<int()>& body);

using QVTest::occurrences;

/// A second process holding exclusive advisory locks (`flock`) on the given existing files until
/// destroyed. Blocks until every lock is held; throws `std::runtime_error` if one was refused.
class LockHolder {
  public:
    explicit LockHolder(const std::vector<std::string>& paths);

  private:
    ChildProcess holder;
};

}  // namespace QV::test
