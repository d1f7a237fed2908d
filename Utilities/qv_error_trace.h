#pragma once
/// The trace step of an error report, kept apart so that the tracing facility plugs in here
/// without touching any reporting site. Private to the utilities.

#include <string>

namespace QV::ErrorHandling {

/// Records a level-0 message named `name` with the text "<message> (<location>)" on the tracing
/// facility in effect, whatever the group levels. May throw a file-system error when the trace
/// folder cannot be created.
void traceErrorReport(const char* name, const std::string& message, const std::string& location);

}  // namespace QV::ErrorHandling
