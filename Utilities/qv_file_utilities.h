#pragma once
/// File-system helpers shared by the plug-in: the per-user data folder, output-file choice with a
/// ".bak" backup, the plug-in's own path, wildcard counting and whole-file reading.

#include "qv_error_handling.h"
#include "qv_export.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

struct stat;

namespace QV {

/// Stateless file-system helpers. Functions that create or walk folders let the standard
/// library's `std::filesystem::filesystem_error` propagate.
///
/// One class for its callers, one source file a concern: the data folder and the checks on the
/// folders the plug-in makes in qv_data_folder.cpp, the naming, opening and locking of output
/// files in qv_output_files.cpp, reading a bounded regular file and the text of its failure in
/// qv_bounded_read.cpp; paths, the readers that report through the error path, and wildcard
/// counting in qv_file_utilities.cpp, whose name those reports carry.
class QV_EXPORT FileHelper {
  public:
    // The data folder (qv_data_folder.cpp).

    /// The trace folder's name in the data folder (see `traces_dir`).
    static constexpr char traceFolderName[] = "traces";

    /// The per-user data folder "<HOME>/.local/share/Quorvex/" (trailing slash); without a usable
    /// home "<temp>/Quorvex/". The home (or temporary) folder must exist and be named by an
    /// absolute path: it is never created. Every level below it is created when absent (mode 0755
    /// whatever the umask) and must then be a folder, not a symbolic link, owned by this
    /// process's user and writable by no one else; an existing level keeps its mode. A home that
    /// is missing or relative, or a level that fails, raises `std::filesystem::filesystem_error`,
    /// and the first failure of the process is also said on standard error, because the log that
    /// would record it lives in that folder.
    static std::string appdata_qv_dir();

    /// The trace folder "<data folder>traces/", which holds the log, the trace files and
    /// "qv_trace.ini"; created and checked as each level of the data folder is. Raises as
    /// `appdata_qv_dir`.
    static std::string traces_dir();

    /// Writes "Quorvex plug-in: <text>" and a newline to standard error unless `said` is set
    /// already, and sets it: for the few facts that the log file cannot take (it is not there).
    static void sayOnce(std::atomic<bool>& said, const std::string& text);

    // Output files (qv_output_files.cpp).

    /// The output files in the trace folder are named prefix + the library's or program's stem +
    /// extension: "qv_trace.<stem>.txt" (trace files) and "qv_log.<stem>.txt" (the log).
    static constexpr char traceFilePrefix[] = "qv_trace.";
    static constexpr char logFilePrefix[] = "qv_log.";
    static constexpr char outputFileExtension[] = ".txt";

    /// The size after which an output file (a trace file, the log) is closed for the next one
    /// where the space left cannot be learned or is ample: 100 MiB.
    static constexpr uint64_t defaultOutputFileSizeLimit = 104857600;

    /// The full path of the file to write next for `fileName` (only its last component counts) in
    /// `folder`, creating the folder (mode 0755) when absent. An existing, unlocked regular file
    /// of that name is moved to its ".bak" name; a file another process holds locked is skipped
    /// for the names with ".1" ... ".99" before the extension, and so is a name taken by anything
    /// but a regular file (a symbolic link, a FIFO, a folder), which is never opened through.
    /// Returns "" when all 100 names are taken: no name in use is ever given out.
    static std::string notUsedFileInDirBackupAndGet(const std::string& folder,
                                                    const std::string& fileName);

    /// Chooses the next file for `fileName` in `folder` as `notUsedFileInDirBackupAndGet` does,
    /// creates it exclusively (mode 0644, never through a link; a name another process takes
    /// meanwhile moves on to the next choice), takes the advisory lock on it and attaches it to
    /// `stream`, closing what `stream` had open. Returns the path, or "" when no file could be
    /// made: then `stream` is closed and marked failed, and `problem`, when given, says why.
    /// Raises as `notUsedFileInDirBackupAndGet`.
    static std::string openNextOutputFile(const std::string& folder, const std::string& fileName,
                                          std::ofstream& stream, std::string* problem = nullptr);

    /// The size after which an output file in `folder` (a trace file, the log) is closed and the
    /// next one begins, so that a nearly full disk gets small files: `defaultOutputFileSizeLimit`,
    /// or, when less than 1,048,576,000 bytes are available to unprivileged users there, a tenth
    /// of that, and 16,384 bytes below 163,840. The default when the space cannot be learned (or
    /// is reported as unlimited). Raises nothing.
    static uint64_t outputFileSizeLimit(const std::string& folder) noexcept;

    /// Takes an exclusive, non-blocking advisory lock on the file under `stream`, ignoring whether
    /// it is granted; the lock lasts until the file is closed. The stream stays usable.
    static void lockFileStreamUnderlyingFileHandle(std::ofstream& stream);

    // Bounded reads (qv_bounded_read.cpp).

    /// The most bytes read from "qv_trace.ini"; a longer file counts as unreadable.
    static constexpr size_t traceConfigMaxBytes = size_t{1} << 20;
    /// The most bytes read from a model's "manifest.json"; a longer one fails the model's load.
    static constexpr size_t manifestMaxBytes = size_t{4} << 20;
    /// The largest compiled model file taken.
    static constexpr size_t modelFileMaxBytes = size_t{2} << 30;

    /// How `readRegularFile` ended.
    enum class ReadOutcome { Read, Missing, NotRegular, TooLarge, Failed };

    /// Reads the file at `path` (links followed) into `content` when it is a regular file of at
    /// most `maxBytes` bytes. Never blocks on what the name turns out to be: a FIFO, a device, a
    /// socket or a folder is refused before it is opened (and again after, on the descriptor), so
    /// a FIFO cannot hang the caller and /dev/zero cannot grow `content`. Raises nothing;
    /// `content` is complete only for `Read`. After `Failed`, errno holds the reason.
    static ReadOutcome readRegularFile(const std::string& path, size_t maxBytes,
                                       std::string& content);
    /// As above, into bytes.
    static ReadOutcome readRegularFile(const std::string& path, size_t maxBytes,
                                       std::vector<uint8_t>& content);

    /// The message of the report of a file at `path` that could not be read: "Error reading file
    /// <path>", followed by ": not a regular file" for `NotRegular` and by ": larger than
    /// <maxBytes> bytes" for `TooLarge`. Every report of an unreadable file begins with it.
    static std::string readFailureText(const std::string& path,
                                       ReadOutcome outcome = ReadOutcome::Failed,
                                       size_t maxBytes = 0);

    /// "/proc/self/fd/<descriptor>", the name under which the open file `descriptor` is opened
    /// again, whatever its own name has become; `fallback` when that name cannot be opened (no
    /// /proc) or `descriptor` is -1.
    static std::string descriptorPath(int descriptor, const std::string& fallback);

    // Readers that report (qv_file_utilities.cpp).

    /// The whole content of the regular file at `path`, at most `maxBytes` bytes. A file that
    /// cannot be opened or read is reported as `ErrFileRead` "Error reading file <path>"; one that
    /// is no regular file (a folder, a FIFO, a device) adds ": not a regular file", one larger
    /// than `maxBytes` ": larger than <maxBytes> bytes" (raises `QVException`). Instantiated for
    /// `uint8_t`.
    template <typename T>
    static std::vector<T> file2vector(const std::string& path, size_t maxBytes = modelFileMaxBytes);

    /// The whole content of the regular file at `path` as text, at most `maxBytes` bytes.
    /// `binaryMode` is kept for callers that name it: on Linux text and binary reading give the
    /// same bytes (line ends included). Reports as `file2vector` (raises `QVException`).
    static std::string file2string(const std::string& path, bool binaryMode = false,
                                   size_t maxBytes = manifestMaxBytes);

    /// Raises `ErrFileRead` as `file2vector` does when something other than a regular file of at
    /// most `maxBytes` bytes is found at `path` (links followed), without opening it: for files
    /// that another library opens by name. A missing path raises nothing; its opener reports it.
    static void refuseIrregularFile(const std::string& path, size_t maxBytes);

    /// Opens the file at `path` (links followed) for reading, for a library that reads it by
    /// name: refuses, as `refuseIrregularFile` does, what is no regular file of at most
    /// `maxBytes` bytes, by name before it is opened and again on the descriptor (the name may
    /// have been replaced meanwhile). Returns the descriptor, close-on-exec and the caller's to
    /// close; the library is then handed `descriptorPath` of it, so that it reads the very file
    /// checked. Returns -1, raising nothing, when nothing is at `path` or it cannot be opened:
    /// the library, given the name, reports that in its own words. Never blocks on a FIFO.
    static int openRegularFile(const std::string& path, size_t maxBytes);

    // Paths and counting (qv_file_utilities.cpp).

    /// `path` in generic form ending in one "/", runs of separators folded; "" for "".
    static std::string path_with_slash(const std::string& path);

    /// Fills the outputs given: the folder (with trailing "/") and the stem of the file of this
    /// library (or, with `ofProgram`, of the running program).
    static void module_path(std::string* folder, std::string* name, bool ofProgram = false);

    /// Number of non-folder entries below `folder` (recursively; links to folders not followed)
    /// whose names match `wildcard` in full. "*" matches any text and "?" one character; every
    /// other character keeps its regular-expression meaning (so "a.b" also matches "axb"). A
    /// folder that is missing or cannot be walked raises `std::filesystem::filesystem_error`; a
    /// wildcard that is no valid expression raises `std::regex_error`.
    static int32_t count_files_matching_wildcard(const std::string& folder,
                                                 const std::string& wildcard);

  private:
    // `readRegularFile` into a container of bytes. (qv_bounded_read.cpp)
    template <typename Bytes>
    static ReadOutcome readRegularInto(const std::string& path, size_t maxBytes, Bytes& content);
    // Creates `folder` and its missing parents, each made mode 0755 whatever the umask; existing
    // folders keep their mode. Raises `std::filesystem::filesystem_error`. (qv_data_folder.cpp)
    static void createFolderOwnerWritable(const std::string& folder);
    // `Read` for the status of a regular file of at most `maxBytes` bytes; otherwise why not.
    // (qv_bounded_read.cpp)
    static ReadOutcome outcomeOfStatus(const struct stat& status, size_t maxBytes);
};

}  // namespace QV
