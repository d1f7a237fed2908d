#include "qv_error_trace.h"

#include "qv_trace_points.h"

namespace QV::ErrorHandling {

// Level 0 and straight through the recording operation: an error report is traced whatever the
// group levels, and level 0 has the worker write it out at once.
void traceErrorReport(const char* name, const std::string& message, const std::string& location) {
    QVTrace::traceText(nullptr, false, name, QVTrace::Level::None, "%s (%s)", message.c_str(),
                       location.c_str());
}

}  // namespace QV::ErrorHandling
