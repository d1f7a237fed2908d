#pragma once
/// Runs the qvrun program as a child process for the tests and captures what it prints.

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace QV::HostTest {

/// What one run of qvrun left behind.
struct ProcessResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

inline std::string readWholeFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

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
    result.out = readWholeFile(outPath);
    result.err = readWholeFile(errPath);
    return result;
}

}  // namespace QV::HostTest
