// `FileHelper`'s paths, its whole-file readers and checks that report through the error path
// (their reports name this file), and wildcard counting. The data folder, output files and
// bounded reads have files of their own (see the class).
#include "qv_file_utilities.h"

#include "qv_file_descriptor.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <system_error>

extern char* program_invocation_name;

namespace fs = std::filesystem;

namespace QV {

namespace {

// An anchor inside this library for the dynamic loader's address lookup.
void moduleAnchor() {}

}  // namespace

std::string FileHelper::path_with_slash(const std::string& path) {
    if (path.empty()) {
        return {};
    }
    // Rebuilding from the components folds runs of separators.
    fs::path rebuilt;
    for (const fs::path& component : fs::path(path)) {
        if (!component.empty()) {
            rebuilt /= component;
        }
    }
    std::string result = rebuilt.generic_string();
    if (result.empty() || result.back() != '/') {
        result += '/';
    }
    return result;
}

void FileHelper::module_path(std::string* folder, std::string* name, bool ofProgram) {
    std::string path;
    if (!ofProgram) {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&moduleAnchor), &info) != 0 &&
            info.dli_fname != nullptr) {
            path = info.dli_fname;
        }
    }
    if (ofProgram || path.empty()) {
        const std::string invocation =
            program_invocation_name != nullptr ? program_invocation_name : "";
        std::error_code error;
        const fs::path canonical = fs::weakly_canonical(invocation, error);
        path = error ? invocation : canonical.string();
    }
    const fs::path asPath(path);
    if (folder != nullptr) {
        std::string parent = asPath.parent_path().string();
        if (!parent.empty() && parent.back() != '/') {
            parent += '/';
        }
        *folder = parent;
    }
    if (name != nullptr) {
        *name = asPath.filename().stem().string();
    }
}

int32_t FileHelper::count_files_matching_wildcard(const std::string& folder,
                                                  const std::string& wildcard) {
    std::string pattern;
    for (char c : wildcard) {
        pattern += c == '*' ? std::string(".*") : std::string(1, c);
    }
    pattern = "^" + pattern;
    for (char& c : pattern) {
        if (c == '?') {
            c = '.';
        }
    }
    const std::regex expression(pattern, std::regex::ECMAScript);
    int32_t count = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        // An entry that vanished during the walk reports no type and is taken through its status.
        std::error_code error;
        fs::file_type type = entry.symlink_status(error).type();
        if (type == fs::file_type::none || type == fs::file_type::unknown ||
            type == fs::file_type::symlink) {
            type = entry.status(error).type();
        }
        if (type == fs::file_type::directory) {
            continue;
        }
        if (std::regex_match(entry.path().filename().string(), expression)) {
            ++count;
        }
    }
    return count;
}

// Each reader raises its own report, not a shared helper: the report names the function it is
// raised in, and hosts read that name.
template <typename T>
std::vector<T> FileHelper::file2vector(const std::string& path, size_t maxBytes) {
    std::vector<T> content;
    const ReadOutcome outcome = readRegularFile(path, maxBytes, content);
    if (outcome != ReadOutcome::Read) {
        QV_ERROR_ADD(ErrorType::Error, QVErrorID::ErrFileRead,
                     readFailureText(path, outcome, maxBytes));
    }
    return content;
}

template std::vector<uint8_t> FileHelper::file2vector<uint8_t>(const std::string&, size_t);

std::string FileHelper::file2string(const std::string& path, bool /*binaryMode*/, size_t maxBytes) {
    std::string content;
    const ReadOutcome outcome = readRegularFile(path, maxBytes, content);
    if (outcome != ReadOutcome::Read) {
        QV_ERROR_ADD(ErrorType::Error, QVErrorID::ErrFileRead,
                     readFailureText(path, outcome, maxBytes));
    }
    return content;
}

void FileHelper::refuseIrregularFile(const std::string& path, size_t maxBytes) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return;
    }
    const ReadOutcome outcome = outcomeOfStatus(status, maxBytes);
    if (outcome != ReadOutcome::Read) {
        QV_ERROR_ADD(ErrorType::Error, QVErrorID::ErrFileRead,
                     readFailureText(path, outcome, maxBytes));
    }
}

int FileHelper::openRegularFile(const std::string& path, size_t maxBytes) {
    refuseIrregularFile(path, maxBytes);
    FileDescriptor file(::open(path.c_str(), readWithoutBlocking));
    if (file.get() < 0) {
        return -1;
    }
    struct stat status {};
    const ReadOutcome outcome =
        ::fstat(file.get(), &status) != 0 ? ReadOutcome::Failed : outcomeOfStatus(status, maxBytes);
    if (outcome != ReadOutcome::Read) {
        QV_ERROR_ADD(ErrorType::Error, QVErrorID::ErrFileRead,
                     readFailureText(path, outcome, maxBytes));
    }
    return file.release();
}

}  // namespace QV
