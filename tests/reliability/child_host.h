#pragma once
/// Runs a test host program as a child process with a HOME of the test's, bounded against a hang,
/// and collects how it ended: for faults that belong to a whole process (limits, mounts, exit,
/// fork), which must stay in the child.

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace reliability {

/// What the child must have in place before it runs.
enum class ChildSetup {
    Plain,
    FileSizeLimit,  // RLIMIT_FSIZE of kChildFileSizeLimit bytes, SIGXFSZ ignored
    PrivateTmpfs,   // a 64 KiB tmpfs on the data folder, in a mount namespace of its own
    SmallTmpfs,     // the same with 128 KiB: room for a few files of the smallest size limit
};

/// The file-size limit of `ChildSetup::FileSizeLimit`.
inline constexpr long kChildFileSizeLimit = 8192;
/// The exit status of a child that could not be given its setup: the test is skipped.
inline constexpr int kChildSkipStatus = 77;

/// How a child ended.
struct ChildRun {
    bool hung = false;
    int exitStatus = -1;  // -1 unless the child exited
    int signal = 0;       // the signal that ended it, if one did
    std::string output;   // all of standard output
    std::string errorOutput;
    /// The last line of standard output parsed as JSON (discarded when it is not JSON).
    nlohmann::json report;
};

/// How a child is started.
struct ChildOptions {
    ChildSetup setup = ChildSetup::Plain;
    /// The child's current folder, which also keeps its standard error; when empty, the test's
    /// own current folder, and its standard error is kept in HOME.
    std::filesystem::path workingFolder;
    /// A child still running after this long is taken for hung.
    std::chrono::seconds hangLimit{240};
};

/// Runs `program` with `arguments` and HOME set to `home` (the rest of the environment is this
/// process's), as `options` say. Everything the child needs is built before fork, so that between
/// fork and exec it makes only async-signal-safe calls. A hung child is backtraced (when gdb is
/// installed, into `errorOutput`) and killed.
ChildRun runChildHost(const std::string& program, const std::vector<std::string>& arguments,
                      const std::filesystem::path& home, const ChildOptions& options = {});

/// Whether standard error holds a sanitizer's report.
bool hasSanitizerReport(const std::string& errorOutput);

}  // namespace reliability
