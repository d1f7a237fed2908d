#include "qv_file_logger.h"

#include "qv_file_utilities.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace QV {

namespace {

std::string logFolder() {
    return FileHelper::appdata_qv_dir() + "traces/";
}

}  // namespace

FileLogger::FileLogger() {
    std::string stem;
    FileHelper::module_path(nullptr, &stem, false);
    fileName = "qv_log." + stem + ".txt";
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
    fileName = FileHelper::notUsedFileInDirBackupAndGet(logFolder(), fileName);
    file.open(fileName, std::ios::out | std::ios::trunc);
    if (file.is_open()) {
        file.clear();
    } else {
        file.setstate(std::ios::failbit);
    }
    opened = true;
    if (!file.is_open() || !file.good()) {
        return false;
    }
    FileHelper::lockFileStreamUnderlyingFileHandle(file);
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
    const size_t written = std::min(static_cast<size_t>(length), sizeof(buffer) - 1);
    file.write(buffer, static_cast<std::streamsize>(written));
    file.flush();
    return file.good();
}

}  // namespace QV
