#include "qv_file_logger.h"

#include "qv_file_utilities.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <new>

namespace QV {

namespace {

std::atomic<bool> saidNoLogName{false};
std::atomic<bool> saidLogLost{false};

}  // namespace

FileLogger::FileLogger() {
    std::string stem;
    FileHelper::module_path(nullptr, &stem, false);
    fileName = FileHelper::logFilePrefix + stem + FileHelper::outputFileExtension;
}

FileLogger* FileLogger::get_FileLogger() {
    static FileLogger logger;
    // Registered once the logger exists; the C library drops the handlers when the library that
    // holds them is unloaded.
    static const bool forkHandled =
        ::pthread_atfork([] { get_FileLogger()->mutex.lock(); },
                         [] { get_FileLogger()->mutex.unlock(); },
                         [] { get_FileLogger()->afterForkInChild(); }) == 0;
    (void)forkHandled;
    return &logger;
}

void FileLogger::afterForkInChild() noexcept {
    // Held by the forking thread, whose identity the child's thread does not keep: a recursive
    // mutex would refuse its unlock. Nothing else runs in the child yet.
    new (&mutex) std::recursive_mutex();
    // The parent's log stays the parent's (every entry was flushed, so closing this copy writes
    // nothing); the child's first entry opens a log of its own.
    if (file.is_open()) {
        file.close();
    }
    file.clear();
    opened = false;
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
    opened = true;
    if (chosen.empty()) {
        FileHelper::sayOnce(saidNoLogName, "no log file is written: " + problem);
        return false;
    }
    fileName = chosen;
    bytesWritten = 0;
    maxFileSize = FileHelper::outputFileSizeLimit(folder);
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
    // A full log goes to its backup and a fresh one takes its place, as trace files rotate.
    if (!opened || (file.is_open() && bytesWritten > maxFileSize)) {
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
    bytesWritten += written;
    if (!file.good()) {
        FileHelper::sayOnce(saidLogLost, "log entries are lost from here on: writing " + fileName +
                                             " failed (is the disk full?)");
        return false;
    }
    return true;
}

}  // namespace QV
