#pragma once
/// The tracing facility's private state as tests and benchmarks reach it: to stage records as a
/// producer would, to stall or stop the worker, and to read back what a facility holds. Not for
/// the plug-in or hosts, which use the facility's public operations.

#include "qv_tracing.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace QVTrace {

/// A view of one facility's state; each accessor returns the field itself, with the memory
/// orders and the mutex stated where the field is declared (qv_tracing.h).
class TracingFacilityTestAccess {
  public:
    explicit TracingFacilityTestAccess(TracingFacility& viewed) : facility(viewed) {}

    /// The ring slot that slot number `slotNumber` uses.
    TracingFacility::TraceRec& slot(uint64_t slotNumber) const {
        return facility.records[slotNumber % facility.recordCount];
    }
    /// The slot's `type` as the consumer reads it (acquire); 0 while it is free or unfinished.
    TracingFacility::TraceType slotType(uint64_t slotNumber) const {
        return std::atomic_ref<TracingFacility::TraceType>(slot(slotNumber).type)
            .load(std::memory_order_acquire);
    }
    uint64_t recordCount() const { return facility.recordCount; }
    std::atomic<uint64_t>& recordWrite() const { return facility.recordWrite; }
    std::atomic<uint64_t>& recordRead() const { return facility.recordRead; }
    uint64_t textSize() const { return facility.textSize; }
    std::atomic<uint64_t>& textWrite() const { return facility.textWrite; }
    std::atomic<uint8_t>& textLock() const { return facility.textLock; }
    std::atomic<bool>& workerRunning() const { return facility.workerRunning; }
    std::mutex& wakeMutex() const { return facility.wakeMutex; }
    std::condition_variable& wakeCondition() const { return facility.wakeCondition; }
    std::atomic<bool>& stopRequested() const { return facility.stopRequested; }
    std::atomic<bool>& flushRequested() const { return facility.flushRequested; }
    std::atomic<bool>& reopenRequested() const { return facility.reopenRequested; }
    /// Set by the constructor; read by the consumer.
    int64_t& clockOffset() const { return facility.clockOffset; }
    /// Guarded by `wakeMutex` once the worker runs, as the two below.
    uint64_t& maxFileSize() const { return facility.maxFileSize; }
    uint64_t& bytesWritten() const { return facility.bytesWritten; }
    std::string& fileName() const { return facility.fileName; }
    int64_t& retryOpenAfter() const { return facility.retryOpenAfter; }

    /// Places one finished record into the ring as a producer would, with a chosen time and
    /// thread; the ring must have room (nothing waits here).
    void placeRecord(TracingFacility::TraceType type, const char* name, uint32_t level,
                     int64_t timestamp, uint64_t threadId, const char* text = nullptr,
                     uint32_t flags = 0) const {
        // Relaxed: as a producer's reservation; the slot is published by its `type` below.
        const uint64_t slotNumber = facility.recordWrite.fetch_add(1, std::memory_order_relaxed);
        TracingFacility::TraceRec& record = slot(slotNumber);
        record.name = name;
        record.level = level;
        record.timestamp = timestamp;
        record.threadId = threadId;
        record.text = text;
        record.flags = flags;
        // Release: pairs with the consumer's acquire load of `type`.
        std::atomic_ref<TracingFacility::TraceType>(record.type)
            .store(type, std::memory_order_release);
    }

  private:
    TracingFacility& facility;
};

}  // namespace QVTrace
