#pragma once
/// The tracing facility: lock-free recording into fixed rings on any thread, and a worker thread
/// that writes the records into rotating trace files or a given stream. Code that only records
/// trace points includes qv_trace_points.h instead.

#include "qv_export.h"
#include "qv_trace_config.h"
#include "qv_trace_points.h"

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
    /// the first pass with work a second later tries again (passes before it skip their lines).
    void ownStreamCheckOpen();

    /// Writes the statistics block (when enabled) to `out` and clears the statistics; then closes
    /// the own file, if open, with its trailer. Caller holds `wakeMutex`.
    void ownStreamClose();

    /// Fork handling, registered for the plug-in's own facility (a host registers its own for a
    /// substitute): before `fork`, takes `textLock` and `wakeMutex` (waiting for the worker's
    /// pass) and flushes the output, so that the child starts from a consistent state.
    void prepareFork() noexcept;
    /// In the parent after `fork`: releases what `prepareFork` took.
    void afterForkInParent() noexcept;
    /// In the child after `fork`, where the parent's worker and waiters do not exist: forgets
    /// the worker (a new one starts on the next record), drops the records still pending (a
    /// slot a parent thread was filling would never be finished), leaves the parent's trace
    /// file to it (the child's records go to a file of its own) and releases the locks. Never
    /// waits.
    void afterForkInChild() noexcept;

    /// The trace groups and the output switches. Written while groups are registered (library
    /// load) and by a host before it records; not synchronised otherwise (see
    /// `TraceGroupsRegistry`).
    TraceGroupsRegistry& traceGroups() noexcept { return groups; }

  private:
    // Tests and benchmarks read and stage the state below through this class only
    // (qv_tracing_test_access.h).
    friend class TracingFacilityTestAccess;
    // Holds `textLock` for one text recording (qv_tracing.cpp).
    class TextRingReservation;

    /// Per recording thread, as the worker sees it during one run.
    struct ThreadState {
        char name[3];
        std::vector<TraceRec> openScopes;
        int64_t lastTimestamp;
    };

    // The fields keep the order of the facility's layout, which a host's substitute facility
    // shares with the plug-in (producers act on its rings directly).

    TraceGroupsRegistry groups;
    // The record ring, `recordCount` slots. A slot's `type` is stored by its producer with
    // release once the rest is filled, loaded by the consumer with acquire, and cleared by the
    // consumer with release before `recordRead` passes the slot.
    std::unique_ptr<TraceRec[]> records;
    const uint64_t recordCount;
    // Slots ever reserved; slot index is the count modulo `recordCount`. Producers add to it
    // relaxed (the number only has to be unique; the slot is published by its `type`); the
    // consumer and the destructor load it seq_cst. Every producer adds to it, so it starts a
    // cache line of its own (with `recordRead`, which producers read right after), away from the
    // read-only fields around it.
    alignas(64) std::atomic<uint64_t> recordWrite;
    // Slots ever consumed. Stored by the consumer only, seq_cst after `textRead`; producers load
    // it with acquire before they reuse a slot.
    std::atomic<uint64_t> recordRead;
    // The text ring, `textSize` bytes.
    alignas(64) std::unique_ptr<char[]> textRing;
    const uint64_t textSize;
    // Text bytes ever reserved. Changed (relaxed) only while `textLock` is held, whose acquire
    // and release order it. Starts the cache line of the text producers' lock.
    alignas(64) std::atomic<uint64_t> textWrite;
    // Text bytes ever released. Stored by the consumer only, seq_cst before `recordRead`; text
    // producers load it with acquire before they reuse text bytes.
    std::atomic<uint64_t> textRead;
    // Spin lock of text producers, keeping texts in the order of their records: taken by a
    // compare-exchange with acquire, released by a store with release, spun on relaxed.
    std::atomic<uint8_t> textLock;
    // Latency of one clock reading, added to times in the JSON lines. Set by the constructor.
    alignas(64) int64_t clockOffset;
    // Started and stored only under `wakeMutex`; joined by the destructor.
    std::thread worker;
    // Whether `worker` was started. Stored with release under `wakeMutex`; loaded with acquire
    // without the mutex (the quick test of `ensureThreadRuns`, producers choosing between
    // waking the worker and draining themselves), relaxed under it.
    std::atomic<bool> workerRunning;
    // Wakes the worker (records pending, flush, stop) and `ensureThreadRuns` (the worker runs).
    std::condition_variable wakeCondition;
    // Held by the consumer for a whole pass; serialises the worker start. Lock order: after
    // `textLock`.
    std::mutex wakeMutex;
    // The three requests are stored and loaded seq_cst (each store is a full fence), and read
    // by the worker without its mutex.
    std::atomic<bool> stopRequested;
    std::atomic<bool> flushRequested;
    std::atomic<bool> reopenRequested;
    // Byte count after which the own trace file is rotated. Guarded by `wakeMutex` once the
    // worker runs.
    uint64_t maxFileSize;
    // Where lines go: `&ownFile` or the given stream. Used by the consumer only.
    std::ostream* out;
    // Guarded by `wakeMutex`.
    std::ofstream ownFile;
    // The current trace file name or path. Guarded by `wakeMutex`.
    std::string fileName;
    const bool ownStream;
    // Keyed by the name's address. Guarded by `wakeMutex`.
    std::map<const char*, TraceStats> stats;
    // Thread states of the current consumer run. Guarded by `wakeMutex`.
    std::unordered_map<uint64_t, ThreadState> threadStates;
    // Bytes of trace lines written since the last rotation. Guarded by `wakeMutex`.
    uint64_t bytesWritten;
    // Steady-clock nanoseconds before which a trace file that could not be opened is not tried
    // again (a second after the failure; 0: any time), so that a trace folder that cannot be
    // written costs one attempt a second, not one per pass. Guarded by `wakeMutex`.
    int64_t retryOpenAfter;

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

}  // namespace QVTrace
