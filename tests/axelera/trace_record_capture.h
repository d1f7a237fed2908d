#pragma once
/// Captures the trace records the back end makes while a test runs: a substitute facility whose
/// worker never starts keeps every record in its ring, where the test reads them back.

#include "axelera_trace_group.h"

#include "qv_tracing.h"
#include "qv_tracing_test_access.h"

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace AxeleraTraceTest {

/// One record as the back end made it.
struct CapturedRecord {
    QVTrace::TracingFacility::TraceType type;
    std::string name;
    uint32_t level;
};

/// While alive: the `Axelera_Runtime` group at `level` and a substitute facility in effect.
/// Not for concurrent use; the ring holds 256 records.
class TraceRecordCapture {
  public:
    explicit TraceRecordCapture(uint32_t level)
        : previousLevel(__qv_trace_Axelera_Runtime), facility(256, 4096, &discarded) {
        ::manageTracingFacility(&facility);
        __qv_trace_Axelera_Runtime = level;
    }
    ~TraceRecordCapture() {
        __qv_trace_Axelera_Runtime = previousLevel;
        ::manageTracingFacility(reinterpret_cast<QVTrace::TracingFacility*>(~uintptr_t{0}));
    }
    TraceRecordCapture(const TraceRecordCapture&) = delete;
    TraceRecordCapture& operator=(const TraceRecordCapture&) = delete;

    /// The records made so far, oldest first.
    std::vector<CapturedRecord> records() {
        std::vector<CapturedRecord> made;
        const QVTrace::TracingFacilityTestAccess state(facility);
        const uint64_t count = state.recordWrite().load(std::memory_order_acquire);
        for (uint64_t i = 0; i < count && i < state.recordCount(); ++i) {
            const QVTrace::TracingFacility::TraceRec& slot = state.slot(i);
            made.push_back({state.slotType(i), slot.name != nullptr ? slot.name : "", slot.level});
        }
        return made;
    }

  private:
    class NoWorkerFacility : public QVTrace::TracingFacility {
      public:
        using TracingFacility::TracingFacility;
        void ensureThreadRuns() override {}
    };

    uint32_t previousLevel;
    std::ostringstream discarded;
    NoWorkerFacility facility;
};

}  // namespace AxeleraTraceTest
