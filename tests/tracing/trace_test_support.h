#pragma once
/// Helpers shared by the tracing tests: records placed into a facility's ring as a producer
/// would, with chosen times and threads, and access to the trace folder.

#include "eventually.h"
#include "qv_file_utilities.h"
#include "qv_tracing.h"
#include "qv_tracing_test_access.h"
#include "test_files.h"
#include "text_search.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace QVTraceTest {

using Facility = QVTrace::TracingFacility;

/// The private state of `facility`, for staging records and reading back what it holds.
inline QVTrace::TracingFacilityTestAccess stateOf(Facility& facility) {
    return QVTrace::TracingFacilityTestAccess(facility);
}

/// Places one finished record into `facility`'s ring; the ring must have room.
inline void placeRecord(Facility& facility, Facility::TraceType type, const char* name,
                        uint32_t level, int64_t timestamp, uint64_t threadId,
                        const char* text = nullptr, uint32_t flags = 0) {
    stateOf(facility).placeRecord(type, name, level, timestamp, threadId, text, flags);
}

/// The lines of `text`, each with its newline removed.
inline std::vector<std::string> splitLines(const std::string& text) {
    return QVTest::linesOf(text);
}

inline std::string readWholeFile(const std::string& path) {
    return QVTest::fileText(path);
}

/// The trace folder of the test's HOME, with a trailing slash; created when absent.
inline std::string traceFolder() {
    return QV::FileHelper::traces_dir();
}

using QVTest::eventually;

/// A facility whose worker never starts, as when no thread can be created.
class NoWorkerFacility : public Facility {
  public:
    using Facility::Facility;
    void ensureThreadRuns() override {}
};

}  // namespace QVTraceTest
