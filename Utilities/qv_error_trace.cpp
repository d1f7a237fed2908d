#include "qv_error_trace.h"

namespace QV::ErrorHandling {

// Until the tracing facility exists, reports are stored and logged but not traced.
void traceErrorReport(const char* /*name*/, const std::string& /*message*/,
                      const std::string& /*location*/) {}

}  // namespace QV::ErrorHandling
