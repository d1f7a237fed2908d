#pragma once
/// Runs the qvrun program as a child process for the tests and captures what it prints.

#include "eventually.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace QV::HostTest {

/// What one run of qvrun left behind.
struct ProcessResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

using QVTest::fileText;

/// Runs `QVRUN_PATH` with `arguments` (each quoted for the shell) in the test's HOME, with
/// standard input closed; `environment` is put in front ("NAME=value ..."). Blocks until it ends.
inline ProcessResult runQvrun(const std::vector<std::string>& arguments,
                              const std::string& environment = {}) {
    const std::filesystem::path home(std::getenv("HOME"));
    std::string command = environment + " '" QVRUN_PATH "'";
    for (const auto& argument : arguments) {
        std::string quoted;
        for (const char character : argument) {
            quoted += character == '\'' ? std::string("'\\''") : std::string(1, character);
        }
        command += " '" + quoted + "'";
    }
    const auto outPath = home / "qvrun.out";
    const auto errPath = home / "qvrun.err";
    command += " </dev/null >'" + outPath.string() + "' 2>'" + errPath.string() + "'";
    const int status = std::system(command.c_str());
    ProcessResult result;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = fileText(outPath);
    result.err = fileText(errPath);
    return result;
}

/// A qvrun process started with `spawnQvrun`.
struct SpawnedQvrun {
    pid_t pid = -1;
    std::filesystem::path outPath;
    std::filesystem::path errPath;

    /// Waits until the run's header is printed, which qvrun does once the handler is in place
    /// and the agent is configured, then sends SIGINT. Fails, with what the process printed,
    /// when the process ends first or the header is not there within `QVTest::hangLimit`; the
    /// process is then ended and reaped, and the test must not `wait` for it.
    ::testing::AssertionResult interruptOnceRunning() const {
        const auto deadline = std::chrono::steady_clock::now() + QVTest::hangLimit;
        while (fileText(outPath).find("device type METIS") == std::string::npos) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                return ::testing::AssertionFailure() << "qvrun ended before its run began\n"
                                                     << fileText(outPath) << fileText(errPath);
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return ::testing::AssertionFailure() << "qvrun did not begin its run within "
                                                     << QVTest::hangLimit.count() << " s\n"
                                                     << fileText(outPath) << fileText(errPath);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid, SIGINT);
        return ::testing::AssertionSuccess();
    }

    /// Waits for the process to end, at most `QVTest::hangLimit`; `result` is what it left.
    /// Fails, with what the process printed, when it is still running then: it is then ended
    /// and reaped.
    ::testing::AssertionResult waitWithinHangLimit(ProcessResult& result) const {
        const auto deadline = std::chrono::steady_clock::now() + QVTest::hangLimit;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) != pid) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return ::testing::AssertionFailure()
                       << "qvrun still ran after " << QVTest::hangLimit.count() << " s\n"
                       << fileText(outPath) << fileText(errPath);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = fileText(outPath);
        result.err = fileText(errPath);
        return ::testing::AssertionSuccess();
    }

    /// Waits for the process to end and returns what it left.
    ProcessResult wait() const {
        int status = 0;
        ::waitpid(pid, &status, 0);
        ProcessResult result;
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = fileText(outPath);
        result.err = fileText(errPath);
        return result;
    }
};

/// Starts `QVRUN_PATH` with `arguments`, standard output and error going to files in HOME, and
/// returns at once; `environment` ("NAME=value" each) is added to the test's own.
inline SpawnedQvrun spawnQvrun(const std::vector<std::string>& arguments,
                               const std::vector<std::string>& environment = {}) {
    const std::filesystem::path home(std::getenv("HOME"));
    SpawnedQvrun spawned{-1, home / "spawned.out", home / "spawned.err"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, spawned.outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, spawned.errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> words = {QVRUN_PATH};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> variables(environment);
    std::vector<char*> envp;
    for (auto& variable : variables) {
        envp.push_back(variable.data());
    }
    for (char** variable = environ; *variable != nullptr; ++variable) {
        envp.push_back(*variable);
    }
    envp.push_back(nullptr);
    ::posix_spawn(&spawned.pid, QVRUN_PATH, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned;
}

/// Starts `QVRUN_PATH` with `arguments`, interrupts it once its run has begun and waits for it;
/// `result` is what it left. Fails as `SpawnedQvrun::interruptOnceRunning` does.
inline ::testing::AssertionResult runInterrupted(const std::vector<std::string>& arguments,
                                                 ProcessResult& result) {
    const SpawnedQvrun spawned = spawnQvrun(arguments);
    ::testing::AssertionResult interrupted = spawned.interruptOnceRunning();
    if (interrupted) {
        result = spawned.wait();
    }
    return interrupted;
}

}  // namespace QV::HostTest
