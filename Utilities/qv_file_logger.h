#pragma once
/// The plug-in's log file: one per process, opened at the first entry, each entry flushed.

#include "qv_export.h"

#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>

namespace QV {

/// Process-wide writer of the log file "qv_log.<library stem>.txt" in the trace folder. Opens the
/// file lazily (keeping the previous log as ".bak"), marks it in use with an advisory lock, and
/// serialises writers. Once a log holds more than the trace files' size limit
/// (`FileHelper::outputFileSizeLimit`, about 100 MiB), the next entry starts a fresh log and the
/// full one becomes the ".bak". An entry that cannot be written (a full disk) is lost, and the
/// first such loss is said once on standard error. Logging never raises errors of its own, except
/// a file-system error when the trace folder cannot be created.
class QV_EXPORT FileLogger {
  public:
    /// The one logger of the process, created on the first call (thread-safe); opens no file.
    static FileLogger* get_FileLogger();

    /// (Re)opens the log under the next free name and writes its first line. Returns whether the
    /// file is open and good afterwards. May throw a file-system error (trace folder).
    bool clear();

    /// Writes one printf-formatted entry (at most 2047 characters) and flushes it. Returns false
    /// when nothing was written (no usable file, a formatting failure or an empty text).
    bool _log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

  private:
    FileLogger();

    /// In a forked child: a fresh mutex and no open log (see `get_FileLogger`'s fork handlers,
    /// which hold the mutex across the fork).
    void afterForkInChild() noexcept;

    // Recursive because opening the file writes its first line through `_log`.
    std::recursive_mutex mutex;
    /// At first the bare name, then the full path chosen at opening. Guarded by `mutex`.
    std::string fileName;
    /// Guarded by `mutex`.
    std::ofstream file;
    /// Set once the first open has been attempted. Guarded by `mutex`.
    bool opened = false;
    /// Bytes written to the open log since it was opened. Guarded by `mutex`.
    uint64_t bytesWritten = 0;
    /// The size after which the next entry starts a fresh log; set when a log is opened.
    /// Guarded by `mutex`.
    uint64_t maxFileSize = 0;
};

}  // namespace QV
