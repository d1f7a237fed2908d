#pragma once
/// The one way the plug-in reports a failure: `errorAdd` stores, traces and logs a report and
/// raises `QVException`; `QV_ERROR_ADD` calls it with the caller's file, line and signature.

#include "qv_export.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

namespace QV {

/// Kind of a failure; decides the prefix of the report text.
enum class ErrorType : int32_t {
    Warning = 0,
    Validation = 1,
    Error = 2,
    Critical = 3,
};

/// What failed; `ErrorHandling::code2str` gives each value its fixed text.
enum class QVErrorID : int32_t {
    ErrOK = 0,
    ErrSuccess = 1,
    ErrNotImplemented = 2,
    ErrNotSupported = 3,
    ErrNotInitialized = 4,
    ErrBadParameter = 5,
    ErrTimeout = 6,
    ErrNoMemory = 7,
    ErrOperationFailed = 8,
    ErrInvalidAddress = 9,
    ErrBadValue = 10,
    ErrResourceAccess = 11,
    ErrOverflow = 12,
    ErrFileNotFound = 13,
    ErrDeviceNotFound = 14,
    ErrNullPointer = 15,
    ErrInconsistentData = 16,
    ErrLoadModel = 17,
    ErrFileWrite = 18,
    ErrFileRead = 19,
    ErrFileOperation = 20,
    ErrParse = 21,
    ErrDirNotFound = 22,
    ErrDeviceAccess = 23,
    ErrDeviceBusy = 24,
    ErrVersionNotSupported = 25,
    ErrCompiler = 26,
    ErrConstraints = 27,
    ErrFirmwareInvalid = 28,
    ErrFirmwareLoad = 29,
    ErrApiUsage = 30,
    ErrUsbLib = 31,
    ErrContinued = 32,
    ErrExecution = 33,
    ErrSimulated = 34,
    ErrOS = 35,
};

/// The exception every report raises: the complete report text, what failed and its kind.
class QV_EXPORT QVException : public std::exception {
  public:
    /// Holds the complete report text, what failed and its kind.
    QVException(std::string text, QVErrorID errorId, ErrorType errorType)
        : message(std::move(text)), id(errorId), type(errorType) {}
    ~QVException() override = default;

    /// The complete report text.
    const char* what() const noexcept override { return message.c_str(); }

    /// The complete report text.
    std::string message;
    /// What failed.
    QVErrorID id;
    /// The kind of failure.
    ErrorType type;
};

namespace ErrorHandling {

/// One stored report.
struct ErrorRecord {
    /// The complete report text.
    std::string message;
    /// What failed.
    QVErrorID id;
    /// The kind of failure.
    ErrorType type;
};

/// The process-wide store of reports, reachable by the host through `get_error_collection`.
/// Keeps the newest 101 records: the oldest is dropped before appending once more than `maxSize`
/// are held.
class QV_EXPORT ErrorCollection {
  public:
    /// Appends a copy of `record` under `mutex` and raises `highestType`; may throw bad_alloc.
    void add(const ErrorRecord& record);

    /// Guards the fields below; held only for the length of one `add` (or one host read).
    std::mutex mutex;
    /// Oldest first. Guarded by `mutex`.
    std::deque<ErrorRecord> records;
    /// Largest `ErrorType` value ever added; never decreases. Guarded by `mutex`.
    int32_t highestType = 0;
    /// Above this many records the oldest is dropped before the next is appended.
    const uint64_t maxSize = 100;
};

/// The fixed text of an identifier; the empty text for values outside the table.
QV_EXPORT const char* code2str(QVErrorID id) noexcept;

/// "file: line [function]" from a source path, a line text and a full function signature: the
/// file's last path component and the qualified function name without return type or
/// parameters. A null argument counts as an empty text.
QV_EXPORT std::string location2str(const char* file, const char* line, const char* function);

/// The one error collection of the process, created on first use (thread-safe).
QV_EXPORT ErrorCollection* get_error_collection();

/// `text` with each NUL byte written as the four characters \x00, as a report shows it: the
/// report is handed on as C text (the log's entry, the trace record, the exception's `what`),
/// which would end at the first NUL.
QV_EXPORT std::string withVisibleNul(const std::string& text);

/// Composes the report text, stores it (unless `type` is `Validation`), records it as a level-0
/// trace message, writes it to the log file and raises `QVException`. Never returns. `extra`, when
/// not empty, is put in front of the report as a preamble. A NUL byte in `message` or `extra`
/// (a device name from the host, say) is written as the four characters \x00, so that no copy of
/// the report ends early.
[[noreturn]] QV_EXPORT void errorAdd(const char* file, const char* line, const char* function,
                                     ErrorType type, QVErrorID id, const std::string& message,
                                     const std::string& extra);

// Hosts reach these records through the exported accessor and catch the exception, so they are
// built against this exact layout (x86-64, libstdc++).
static_assert(sizeof(ErrorType) == 4 && sizeof(QVErrorID) == 4);
static_assert(sizeof(ErrorRecord) == 40);
static_assert(offsetof(ErrorRecord, message) == 0);
static_assert(offsetof(ErrorRecord, id) == 32);
static_assert(offsetof(ErrorRecord, type) == 36);
static_assert(sizeof(QVException) == 48);
static_assert(sizeof(ErrorCollection) == 136);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(QVException, message) == 8);
static_assert(offsetof(QVException, id) == 40);
static_assert(offsetof(QVException, type) == 44);
static_assert(offsetof(ErrorCollection, mutex) == 0);
static_assert(offsetof(ErrorCollection, records) == 40);
static_assert(offsetof(ErrorCollection, highestType) == 120);
static_assert(offsetof(ErrorCollection, maxSize) == 128);
#pragma GCC diagnostic pop

}  // namespace ErrorHandling
}  // namespace QV

#define QV_ERROR_STRINGIFY_(x) #x
#define QV_ERROR_STRINGIFY(x) QV_ERROR_STRINGIFY_(x)

/// Reports a failure from the calling function and raises `QVException`; never returns.
#define QV_ERROR_ADD(type, id, message)                                                        \
    ::QV::ErrorHandling::errorAdd(__FILE__, QV_ERROR_STRINGIFY(__LINE__), __PRETTY_FUNCTION__, \
                                  (type), (id), (message), std::string())

/// As `QV_ERROR_ADD`, with a preamble text put in front of the report.
#define QV_ERROR_ADD_EXTRA(type, id, message, extra)                                           \
    ::QV::ErrorHandling::errorAdd(__FILE__, QV_ERROR_STRINGIFY(__LINE__), __PRETTY_FUNCTION__, \
                                  (type), (id), (message), (extra))
