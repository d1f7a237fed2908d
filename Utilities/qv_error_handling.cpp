#include "qv_error_handling.h"

#include "qv_error_trace.h"
#include "qv_file_logger.h"

#include <pthread.h>

#include <ctime>
#include <filesystem>
#include <iterator>

namespace QV::ErrorHandling {

namespace {

const char* typePrefix(ErrorType type) {
    switch (type) {
        case ErrorType::Warning:
            return "[WARNING]";
        case ErrorType::Validation:
            return "[VALIDATION]";
        case ErrorType::Error:
            return "[ERROR]";
        case ErrorType::Critical:
            return "[CRITICAL]";
    }
    // Reached only by a number cast to the type that matches none of the four kinds; the report
    // then has no prefix.
    return "";
}

}  // namespace

std::string withVisibleNul(const std::string& text) {
    if (text.find('\0') == std::string::npos) {
        return text;
    }
    std::string visible;
    visible.reserve(text.size() + 8);
    for (const char c : text) {
        if (c == '\0') {
            visible += "\\x00";
        } else {
            visible += c;
        }
    }
    return visible;
}

void ErrorCollection::add(const ErrorRecord& record) {
    std::lock_guard<std::mutex> guard(mutex);
    if (records.size() > maxSize) {
        records.pop_front();
    }
    records.push_back(record);
    // After Critical (3), a later Warning (0) leaves 3 in place, even once the Critical record
    // itself has been dropped.
    if (static_cast<int32_t>(record.type) > highestType) {
        highestType = static_cast<int32_t>(record.type);
    }
}

const char* code2str(QVErrorID id) noexcept {
    // The position is the identifier's number, so a new identifier needs its text at the same
    // index.
    static const char* const texts[] = {
        "Success",
        "Success",
        "Functionality is not implemented",
        "Functionality is not supported",
        "Subsystem is not initialized",
        "Incorrect value of parameter",
        "Timeout detected",
        "Insufficient memory",
        "Operation failed",
        "Invalid address",
        "Incorrect value",
        "Resource access error",
        "Overflow is detected",
        "File not found",
        "Device not found",
        "Null pointer passed",
        "Inconsistent data structure",
        "Loading model failed",
        "File writing failure",
        "File reading failure",
        "File operation failed",
        "Parsing error",
        "Directory not found",
        "Device access error",
        "Device is busy",
        "Version is not supported",
        "Failure in compiler stage",
        "Failed to satisfy user-specified constraints",
        "Firmware image invalid",
        "Firmware load failed",
        "Incorrect API usage",
        "USBLIB error",
        "<continued>",
        "Execution failed",
        "Simulated error (for tests)",
        "OS error",
    };
    const auto index = static_cast<int32_t>(id);
    if (index < 0 || index >= static_cast<int32_t>(std::size(texts))) {
        return "";
    }
    return texts[index];
}

std::string location2str(const char* file, const char* line, const char* function) {
    // A null text is a caller's mistake; it is read as empty so that the report still goes out.
    const std::string filePart =
        file != nullptr ? std::filesystem::path(file).filename().string() : std::string();
    const char* lineText = line != nullptr ? line : "";
    std::string functionPart = function != nullptr ? function : "";
    // The parameter list goes first because it may hold blanks: "void QV::Device::open(int, char)"
    // becomes "void QV::Device::open", then the cut after the last blank leaves
    // "QV::Device::open".
    const size_t parenthesis = functionPart.rfind('(');
    if (parenthesis != std::string::npos) {
        functionPart.resize(parenthesis);
    }
    const size_t blank = functionPart.rfind(' ');
    if (blank != std::string::npos) {
        functionPart.erase(0, blank + 1);
    }
    return filePart + ": " + lineText + " [" + functionPart + "]";
}

ErrorCollection* get_error_collection() {
    static ErrorCollection collection;
    // Held across a fork, so that the child's copy of the records is whole and its mutex free.
    // Registered once the collection exists; dropped when the library that holds it is unloaded.
    static const bool forkHandled =
        ::pthread_atfork([] { get_error_collection()->mutex.lock(); },
                         [] { get_error_collection()->mutex.unlock(); },
                         [] { get_error_collection()->mutex.unlock(); }) == 0;
    (void)forkHandled;
    return &collection;
}

void errorAdd(const char* file, const char* line, const char* function, ErrorType type,
              QVErrorID id, const std::string& rawMessage, const std::string& extra) {
    const std::string location = location2str(file, line, function);
    const std::string message = withVisibleNul(rawMessage);
    std::string text =
        std::string(typePrefix(type)) + code2str(id) + "\n" + message + "\n" + location + "\n";
    if (!extra.empty()) {
        text = withVisibleNul(extra) + "...\n" + text;
    }
    if (type != ErrorType::Validation) {
        get_error_collection()->add(ErrorRecord{text, id, type});
    }
    // The trace and log steps reach the file system (the data folder may be unusable). Their
    // failure must not replace the report being made: the caller always gets its QVException.
    try {
        traceErrorReport(code2str(id), message, location);
    } catch (const std::exception&) {
    }
    try {
        const std::time_t now = std::time(nullptr);
        char timeText[64] = {};
        if (ctime_r(&now, timeText) == nullptr) {
            timeText[0] = '\0';
        }
        QV::FileLogger::get_FileLogger()->_log("%s", (std::string(timeText) + text).c_str());
    } catch (const std::exception&) {
    }

    throw QVException(text, id, type);
}

}  // namespace QV::ErrorHandling
