#pragma once
/// How the reference host reads the files it is given (models, manifests, images, trace files,
/// configurations): through the plug-in's bounded reader, which never blocks on what a name
/// turns out to be, with one line naming the file when it fails; and how it checks, before a run
/// begins, that the files it is to write at the end can be written.

#include "qv_file_utilities.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace QV::Host {

/// The most bytes of a trace file or of captured JSON trace lines read for an export.
inline constexpr size_t kTraceInputMaxBytes = size_t{2} << 30;
/// The most bytes of an image file read.
inline constexpr size_t kImageFileMaxBytes = size_t{256} << 20;

/// The content of the regular file at `path` (links followed), at most `maxBytes` bytes; nothing
/// when nothing is there and `missingIsNothing`. A FIFO, a device, a socket or a folder is
/// refused without being opened, so no read waits. Throws `std::runtime_error` "cannot read
/// <path>: <reason>" (the reason "not a regular file", "larger than <maxBytes> bytes" or the
/// system's text) otherwise.
inline std::optional<std::string> readHostFile(const std::filesystem::path& path, size_t maxBytes,
                                               bool missingIsNothing = false) {
    std::string content;
    const FileHelper::ReadOutcome outcome =
        FileHelper::readRegularFile(path.string(), maxBytes, content);
    const int reason = errno;
    std::string why;
    switch (outcome) {
        case FileHelper::ReadOutcome::Read:
            return content;
        case FileHelper::ReadOutcome::Missing:
            if (missingIsNothing) {
                return std::nullopt;
            }
            why = std::error_code(ENOENT, std::generic_category()).message();
            break;
        case FileHelper::ReadOutcome::NotRegular:
            why = "not a regular file";
            break;
        case FileHelper::ReadOutcome::TooLarge:
            why = "larger than " + std::to_string(maxBytes) + " bytes";
            break;
        case FileHelper::ReadOutcome::Failed:
            why = std::error_code(reason, std::generic_category()).message();
            break;
    }
    throw std::runtime_error("cannot read " + path.string() + ": " + why);
}

/// Throws `std::runtime_error` "cannot write <what> <path>: <reason>" (the system's text for
/// the reason) when a file could not be written at `path` now: the path is a folder or not
/// writable, or, for a new file, its folder is missing, no folder or not writable. Creates
/// nothing and opens nothing, so a FIFO at `path` is not waited on.
inline void checkOutputFile(const std::string& what, const std::filesystem::path& path) {
    const auto refuse = [&](int reason) {
        throw std::runtime_error("cannot write " + what + " " + path.string() + ": " +
                                 std::error_code(reason, std::generic_category()).message());
    };
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
            refuse(EISDIR);
        }
        if (::access(path.c_str(), W_OK) != 0) {
            refuse(errno);
        }
        return;
    }
    if (errno != ENOENT) {
        refuse(errno);
    }
    const std::filesystem::path folder =
        path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    if (::stat(folder.c_str(), &status) != 0) {
        refuse(errno);
    }
    if (!S_ISDIR(status.st_mode)) {
        refuse(ENOTDIR);
    }
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        refuse(errno);
    }
}

}  // namespace QV::Host
