/*
 * Starts a program with fork and execve, captures its standard output through a pipe and its
 * standard error in a file, and turns the way it ended into a ChildRun. The parent drains the pipe
 * until end of file or the deadline, and only then reaps the child and reads the error file back.
 * Setup failures come back as exit statuses: kChildSkipStatus for a refused limit or mount, 126
 * for the working folder, 127 for a failed exec.
 */
#include "child_host.h"

#include "test_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace reliability {

namespace fs = std::filesystem;

ChildRun runChildHost(const std::string& program, const std::vector<std::string>& arguments,
                      const fs::path& home, const ChildOptions& options) {
    const ChildSetup setup = options.setup;
    const fs::path dataFolder = home / ".local/share/Quorvex";
    const bool tmpfs = setup == ChildSetup::PrivateTmpfs || setup == ChildSetup::SmallTmpfs;
    const char* const tmpfsOptions =
        setup == ChildSetup::SmallTmpfs ? "size=128k,mode=0755" : "size=64k,mode=0755";
    // The mount point must exist before mount, and creating it allocates memory, so the parent
    // does it before the fork.
    if (tmpfs) {
        fs::create_directories(dataFolder);
    }
    std::vector<std::string> environment;
    // The inherited HOME is left out so that the list holds one HOME entry; the five characters
    // compared include the equals sign, so a name such as HOMEPAGE is kept.
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (std::strncmp(*variable, "HOME=", 5) != 0) {
            environment.emplace_back(*variable);
        }
    }
    environment.push_back("HOME=" + home.string());
    std::vector<char*> envp;
    // The pointers refer into the strings of `environment`, which must not grow or be changed from
    // here until execve.
    for (std::string& variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const std::string mountPoint = dataFolder.string();
    const std::string workingFolder = options.workingFolder.string();
    const std::string errorFile =
        ((workingFolder.empty() ? home : options.workingFolder) / "child_host.stderr").string();

    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    // Opened before the child's chdir, so a relative working folder resolves against this
    // process's current folder.
    const int errorDescriptor =
        ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        ::dup2(errorDescriptor, STDERR_FILENO);
        if (!workingFolder.empty() && ::chdir(workingFolder.c_str()) != 0) {
            ::_exit(126);
        }
        if (setup == ChildSetup::FileSizeLimit) {
            // The limit covers regular files, so it also caps the error file, but not the report
            // sent through the pipe.
            const rlimit limit{kChildFileSizeLimit, kChildFileSizeLimit};
            // Ignored, a write past the limit fails with EFBIG instead of ending the process.
            ::signal(SIGXFSZ, SIG_IGN);
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                ::_exit(kChildSkipStatus);
            }
        }
        // Order matters: the new namespace first, then every mount made private, so that the tmpfs
        // does not propagate back to the parent's mounts.
        if (tmpfs) {
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("qv-small-disk", mountPoint.c_str(), "tmpfs", 0, tmpfsOptions) != 0) {
                ::_exit(kChildSkipStatus);
            }
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(output[1]);
    ::close(errorDescriptor);
    ChildRun run;
    if (child < 0) {
        ::close(output[0]);
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return run;
    }
    // A time-out only bounds a hang of the child.
    const auto deadline = std::chrono::steady_clock::now() + options.hangLimit;
    std::string text;
    for (;;) {
        // Recomputed on each pass, so output does not extend the deadline: after 100 of 240
        // seconds, poll gets about 140000 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{output[0], POLLIN, 0};
        // The sign is tested first because poll takes a negative time-out as no limit.
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) == 0) {
            run.hung = true;
            // Where the child hangs, for the failure message, before it is ended.
            if (::access("/usr/bin/gdb", X_OK) == 0) {
                const std::string command = "/usr/bin/gdb -batch -nx -p " + std::to_string(child) +
                                            " -ex 'thread apply all bt' >>" + errorFile +
                                            " 2>&1 </dev/null";
                static_cast<void>(std::system(command.c_str()));
            }
            ::kill(child, SIGKILL);
            break;
        }
        char buffer[4096];
        const ssize_t got = ::read(output[0], buffer, sizeof buffer);
        // Zero is end of file, reached once every copy of the write end is closed.
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    ::close(output[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status)) {
        run.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        run.signal = WTERMSIG(status);
    }
    run.errorOutput = QVTest::fileText(errorFile);
    run.output = text;
    // The report is the child's last line.
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    // Without the trimming above, "a\n{}\n" would give an empty last line; trimmed to "a\n{}", the
    // newline is at 1 and the report starts at 2.
    const size_t lineStart = text.rfind('\n');
    run.report = nlohmann::json::parse(
        lineStart == std::string::npos ? text : text.substr(lineStart + 1), nullptr, false);
    return run;
}

bool hasSanitizerReport(const std::string& errorOutput) {
    // The last mark is the one UndefinedBehaviorSanitizer prints, which does not name the tool.
    for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                             "WARNING: ThreadSanitizer", "runtime error:"}) {
        if (errorOutput.find(mark) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace reliability
