/*
 * Writes formatted entries to a log file that the first entry opens, not the constructor. `_log`
 * calls `clear` to open the file and `clear` calls `_log` for the heading, both under one
 * recursive lock. The flag `opened` stops that circle.
 */
#include "qv_file_logger.h"

#include "qv_file_utilities.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace QV {

namespace {

std::atomic<bool> saidNoLogName{false};

}  // namespace

FileLogger::FileLogger() {
    std::string stem;
    FileHelper::module_path(nullptr, &stem, false);
    fileName = FileHelper::logFilePrefix + stem + FileHelper::outputFileExtension;
}

FileLogger* FileLogger::get_FileLogger() {
    static FileLogger logger;
    return &logger;
}

bool FileLogger::clear() {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    if (opened && file.is_open()) {
        // A failed close marks the stream failed by itself.
        file.close();
    }
    const std::string folder = FileHelper::traces_dir();
    // Created exclusively and locked at once; never a name that is in use.
    std::string problem;
    const std::string chosen = FileHelper::openNextOutputFile(folder, fileName, file, &problem);
    // Set before the result is known: the `_log` call for the heading must not open the file
    // again, and a failed open is not retried by each later entry. An exception from `traces_dir`
    // leaves it false, so the next entry tries again.
    opened = true;
    if (chosen.empty()) {
        FileHelper::sayOnce(saidNoLogName, "no log file is written: " + problem);
        return false;
    }
    fileName = chosen;
    if (!file.good()) {
        return false;
    }
    const std::time_t now = std::time(nullptr);
    char timeText[64] = {};
    if (ctime_r(&now, timeText) == nullptr) {
        timeText[0] = '\0';
    }
    _log("Started: %s ----------------------------------------\n", timeText);
    return true;
}

bool FileLogger::_log(const char* format, ...) {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    if (!opened) {
        clear();
    }
    if (!file.is_open() || !file.good()) {
        return false;
    }
    char buffer[2048];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(buffer, sizeof(buffer), format, arguments);
    va_end(arguments);
    if (length <= 0) {
        return false;
    }
    // vsnprintf returns the full length wanted, not what fitted: for 5000 characters the buffer
    // holds 2047 and the terminator.
    const size_t written = std::min(static_cast<size_t>(length), sizeof(buffer) - 1);
    file.write(buffer, static_cast<std::streamsize>(written));
    file.flush();
    return file.good();
}

}  // namespace QV
