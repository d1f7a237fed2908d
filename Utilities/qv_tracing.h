#pragma once
/// Trace points and the tracing facility: lock-free recording into fixed rings on any thread, and
/// a worker thread that writes the records into rotating trace files or a given stream.
///
/// Trace points, one line each (`group` is the group's name token, its level variable is
/// `__qv_trace_<group>`, see qv_trace_config.h; names and formats must be string literals):
///
///     QV_TRACE_SCOPE(Axelera_Runtime, QVTrace::Level::Detailed, "Axelera_Runtime::Class::op");
///     QV_TRACE_SCOPE_TEXT(Axelera_Runtime, QVTrace::Level::Basic, "Axelera_Runtime::Class::op",
///                         "model %s", path.c_str());
///     QV_TRACE_MESSAGE(Axelera_Runtime, QVTrace::Level::Full, "Axelera_Runtime::Class::event",
///                      "%d bytes", size);
///
/// A scoped point records an `Enter` record where it stands and a `Leave` record at the end of
/// the enclosing block; a message point records one `Message` record. A disabled point costs a
/// load and a compare of the group level; the facility is fetched only when a record is made.
/// Recording may throw `std::filesystem::filesystem_error` when it has to start the worker and
/// the trace folder cannot be created (nothing is recorded then); a `Leave` never throws.

#include "qv_export.h"
#include "qv_trace_config.h"

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace QVTrace {
class TracingFacility;
}  // namespace QVTrace

/// The facility in effect before the call (the substitute if one is installed, else the
/// plug-in's own facility, built on the first call). A non-null `facility` then becomes the
/// substitute; the all-ones pointer value removes the substitute. Null only queries. Thread-safe.
extern "C" QV_EXPORT QVTrace::TracingFacility* manageTracingFacility(
    QVTrace::TracingFacility* facility);

namespace QVTrace {

/// Duration statistics of one trace point, in nanoseconds.
struct TraceStats {
    int64_t total;
    int64_t min;
    int64_t max;
    uint64_t count;
};

/// Owns the record ring and the text ring, and the worker that formats their records.
///
/// Ring contract: any number of threads produce (`traceDo`, `traceVPrintfDo`, `tracePrintfDo`);
/// the worker is the only consumer. Reserving a slot is one atomic add; a producer blocks only
/// when a ring is full (it then wakes the worker and yields until space is free, and marks its
/// record as distorted), and text producers serialise on `textLock`. If no worker can be started
/// (the thread cannot be created), a producer that finds a ring full, or records a level-0 or
/// immediate-flush record, writes the pending records out on its own thread under `wakeMutex`
/// instead of waiting for a worker that never comes. Lock order: `textLock`, then `wakeMutex`.
///
/// A substitute facility handed over through `manageTracingFacility` must be an object of this
/// class (producers act on its rings directly).
class QV_EXPORT TracingFacility {
  public:
    /// Kind of a record; 0 in the ring marks a free or unfinished slot.
    enum TraceType : uint32_t {
        Enter = 1,
        Leave = 2,
        Message = 3,
    };

    /// The producer had to wait for ring space: the recorded time is distorted.
    static constexpr uint32_t FlagWaited = 1;
    /// `text` points into the text ring and is released by the worker.
    static constexpr uint32_t FlagTextInRing = 2;

    /// One slot of the record ring.
    struct TraceRec {
        /// Written last by the producer (release), cleared by the worker after use.
        TraceType type;
        /// Static string, never copied.
        const char* name;
        uint32_t level;
        /// Wall-clock nanoseconds since the Unix epoch.
        int64_t timestamp;
        uint64_t threadId;
        const char* text;
        uint32_t flags;
    };

    /// Builds a facility with `recordSlots` record slots and `textBytes` text bytes (both at
    /// least 2). With a null `stream` the facility writes its own trace files in the trace folder;
    /// otherwise its worker writes to `stream`, which must outlive the facility. Nothing is
    /// opened and no thread is started here.
    TracingFacility(uint64_t recordSlots, uint64_t textBytes, std::ostream* stream);

    /// The worker routine: drains the rings pass by pass until `stopRequested`, then closes the
    /// output. Runs on the worker thread, or on the destroying thread when no worker ran.
    virtual void workerThreadFunc();

    /// Starts the worker unless it runs; with own files, opens the first trace file first. Blocks
    /// on `wakeMutex` (and up to one second for the new thread to run). A trace file that cannot
    /// be opened is not an error (see `ownStreamCheckOpen`), nor is a thread that cannot be
    /// created (the next call tries again); a derived facility's start may throw.
    virtual void ensureThreadRuns();

    /// Writes out what is pending and stops the worker; closes the own trace file.
    virtual ~TracingFacility();

    TracingFacility(const TracingFacility&) = delete;
    TracingFacility& operator=(const TracingFacility&) = delete;

    /// Records one record. `text` is given only by the text operations (with `FlagTextInRing`);
    /// other callers pass null and 0. Level-0 records (and all under immediate flush) wake the
    /// worker and block on `wakeMutex` until its current pass is done. May throw as
    /// `ensureThreadRuns`, before anything is reserved.
    void traceDo(TraceType type, const char* name, uint32_t level, const char* text,
                 uint32_t flags);

    /// Formats the text (cut to 2047 characters) into the text ring and records it with the
    /// record. A text that cannot be formatted is dropped; the record goes in without it. May
    /// throw as `ensureThreadRuns`; nothing stays reserved and `textLock` is released then.
    void traceVPrintfDo(TraceType type, const char* name, uint32_t level, const char* format,
                        va_list arguments) __attribute__((format(printf, 5, 0)));

    /// `traceVPrintfDo` with the arguments in the call.
    void tracePrintfDo(TraceType type, const char* name, uint32_t level, const char* format, ...)
        __attribute__((format(printf, 5, 6)));

    /// With own files: unless the file is open and no reopen is requested, closes it (statistics
    /// and trailer), chooses the next name, opens it, locks it and writes the header; clears
    /// `reopenRequested`. Caller holds `wakeMutex`. A trace folder that cannot be made or is
    /// refused, or no free file name, leaves the stream failed (said once on standard error);
    /// the next pass with work tries again.
    void ownStreamCheckOpen();

    /// Writes the statistics block (when enabled) to `out` and clears the statistics; then closes
    /// the own file, if open, with its trailer. Caller holds `wakeMutex`.
    void ownStreamClose();

    /// Per recording thread, as the worker sees it during one run.
    struct ThreadState {
        char name[3];
        std::vector<TraceRec> openScopes;
        int64_t lastTimestamp;
    };

    TraceGroupsRegistry groups;
    /// The record ring, `recordCount` slots.
    std::unique_ptr<TraceRec[]> records;
    const uint64_t recordCount;
    /// Slots ever reserved; slot index is the count modulo `recordCount`. Every producer adds
    /// to it, so it starts a cache line of its own (with `recordRead`, which producers read right
    /// after), away from the read-only fields around it.
    alignas(64) std::atomic<uint64_t> recordWrite;
    /// Slots ever consumed; stored by the consumer only.
    std::atomic<uint64_t> recordRead;
    /// The text ring, `textSize` bytes.
    alignas(64) std::unique_ptr<char[]> textRing;
    const uint64_t textSize;
    /// Text bytes ever reserved; changed only while `textLock` is held. Starts the cache line
    /// of the text producers' lock.
    alignas(64) std::atomic<uint64_t> textWrite;
    /// Text bytes ever released; stored by the consumer only.
    std::atomic<uint64_t> textRead;
    /// Spin lock of text producers: keeps texts in the order of their records.
    std::atomic<uint8_t> textLock;
    /// Latency of one clock reading, added to times in the JSON lines.
    alignas(64) int64_t clockOffset;
    /// Started and stored only under `wakeMutex`; joined by the destructor.
    std::thread worker;
    /// Whether `worker` was started; read without the mutex by the quick test of
    /// `ensureThreadRuns`, stored under `wakeMutex`.
    std::atomic<bool> workerRunning;
    /// Wakes the worker (records pending, flush, stop) and `ensureThreadRuns` (the worker runs).
    std::condition_variable wakeCondition;
    /// Held by the consumer for a whole pass; serialises the worker start.
    std::mutex wakeMutex;
    std::atomic<bool> stopRequested;
    std::atomic<bool> flushRequested;
    std::atomic<bool> reopenRequested;
    /// Byte count after which the own trace file is rotated.
    uint64_t maxFileSize;
    /// Where lines go: `&ownFile` or the given stream. Used by the consumer only.
    std::ostream* out;
    /// Guarded by `wakeMutex`.
    std::ofstream ownFile;
    /// The current trace file name or path. Guarded by `wakeMutex`.
    std::string fileName;
    const bool ownStream;
    /// Keyed by the name's address. Guarded by `wakeMutex`.
    std::map<const char*, TraceStats> stats;
    /// Thread states of the current consumer run. Guarded by `wakeMutex`.
    std::unordered_map<uint64_t, ThreadState> threadStates;
    /// Bytes of trace lines written since the last rotation. Guarded by `wakeMutex`.
    uint64_t bytesWritten;

  private:
    // Reserves, fills and publishes one slot; waits (or drains) while the ring is full.
    void recordSlot(TraceType type, const char* name, uint32_t level, const char* text,
                    uint32_t flags) noexcept;
    // Level-0 and immediate-flush records: has the worker (or this thread) write out promptly.
    void requestPromptWrite();
    // With no worker: writes out what is pending on the calling thread.
    void drainOnCallerThread() noexcept;
    // One pass of the consumer over what is pending. Caller holds `wakeMutex`.
    void writePendingRecords() noexcept;
    // Formats the records from `recordRead` up to `end`; returns the new positions.
    void formatBatch(uint64_t end, uint64_t& newRecordRead, uint64_t& newTextRead) noexcept;
    void writeRecordLine(const TraceRec& record, const char* text, ThreadState& thread, int depth,
                         bool unmatched, int64_t duration, int64_t delta) noexcept;
    void writeJsonLine(const TraceRec& record, const char* text, size_t textLength,
                       const ThreadState& thread, int64_t duration) noexcept;
    void writeHeader();
    ThreadState& threadStateOf(uint64_t threadId);
};

static_assert(sizeof(TracingFacility::TraceType) == 4);
static_assert(sizeof(TracingFacility::TraceRec) == 56);
static_assert(offsetof(TracingFacility::TraceRec, name) == 8 &&
              offsetof(TracingFacility::TraceRec, level) == 16 &&
              offsetof(TracingFacility::TraceRec, timestamp) == 24 &&
              offsetof(TracingFacility::TraceRec, threadId) == 32 &&
              offsetof(TracingFacility::TraceRec, text) == 40 &&
              offsetof(TracingFacility::TraceRec, flags) == 48);
static_assert(sizeof(TraceStats) == 32);

/// A scoped trace point: records `Enter` when built and `Leave` when destroyed, each when the
/// point's level is at most the group's current level at that moment. Not copyable.
class QV_EXPORT Tracer {
  public:
    /// Records `Enter` on `facility` if the level passes. May throw as `traceDo`.
    Tracer(TracingFacility* facility, const uint32_t* groupLevel, const char* name, uint32_t level);

    /// Records `Enter` with a printf text (none if `format` is null) on `facility` if the level
    /// passes. May throw as `traceVPrintfDo`.
    Tracer(TracingFacility* facility, const uint32_t* groupLevel, const char* name, uint32_t level,
           const char* format, ...) __attribute__((format(printf, 6, 7)));

    /// Tests the level first and fetches the facility in effect only when recording. May throw as
    /// `traceDo`.
    Tracer(const uint32_t* groupLevel, const char* name, uint32_t level)
        : levelVariable(groupLevel), traceName(name), traceLevel(level), facility(nullptr) {
        if (passes()) {
            facility = ::manageTracingFacility(nullptr);
            facility->traceDo(TracingFacility::Enter, traceName, traceLevel, nullptr, 0);
        }
    }

    /// As above; `enterWithText(facility)` records the `Enter` with its text.
    template <typename EnterWithText>
    Tracer(const uint32_t* groupLevel, const char* name, uint32_t level,
           EnterWithText&& enterWithText)
        : levelVariable(groupLevel), traceName(name), traceLevel(level), facility(nullptr) {
        if (passes()) {
            facility = ::manageTracingFacility(nullptr);
            enterWithText(facility);
        }
    }

    /// Records `Leave` on the facility the `Enter` went to (the one in effect now if the `Enter`
    /// was skipped) if the level passes now. Never throws: a `Leave` that cannot start the worker
    /// is not recorded.
    ~Tracer() {
        if (passes()) {
            leave();
        }
    }

    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;

  private:
    bool passes() const noexcept {
        // Relaxed: the level is a setting; a change may take effect a few records late.
        return traceLevel <= __atomic_load_n(levelVariable, __ATOMIC_RELAXED);
    }
    void leave() noexcept;

    const uint32_t* levelVariable;
    const char* traceName;
    uint32_t traceLevel;
    TracingFacility* facility;
};

}  // namespace QVTrace

#define QV_TRACE_CONCAT_(a, b) a##b
#define QV_TRACE_CONCAT(a, b) QV_TRACE_CONCAT_(a, b)

/// Whether a point of `level` in `group` is recorded now (a relaxed load and a compare).
#define QV_TRACE_ENABLED(group, level) \
    ((level) <= __atomic_load_n(&__qv_trace_##group, __ATOMIC_RELAXED))

/// Scoped trace point without text until the end of the enclosing block. Put it at the start of a
/// block, one per line.
#define QV_TRACE_SCOPE(group, level, name) \
    ::QVTrace::Tracer QV_TRACE_CONCAT(qvTracer_, __LINE__)(&__qv_trace_##group, (name), (level))

/// Scoped trace point whose `Enter` carries a printf text (format and arguments after `name`);
/// the arguments are evaluated only when the point is recorded.
#define QV_TRACE_SCOPE_TEXT(group, level, name, ...)                                        \
    ::QVTrace::Tracer QV_TRACE_CONCAT(qvTracer_, __LINE__)(                                 \
        &__qv_trace_##group, (name), (level), [&](::QVTrace::TracingFacility* qvFacility) { \
            qvFacility->tracePrintfDo(::QVTrace::TracingFacility::Enter, (name), (level),   \
                                      __VA_ARGS__);                                         \
        })

/// Message trace point with a printf text; arguments are evaluated only when recorded.
#define QV_TRACE_MESSAGE(group, level, name, ...)                                                \
    do {                                                                                         \
        if (QV_TRACE_ENABLED(group, level)) {                                                    \
            ::manageTracingFacility(nullptr)->tracePrintfDo(::QVTrace::TracingFacility::Message, \
                                                            (name), (level), __VA_ARGS__);       \
        }                                                                                        \
    } while (false)
