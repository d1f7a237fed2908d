#pragma once
/// The subcommands of qvrun: their options as parsed from the command line and their entry
/// points, each in its own source file.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace QV::Host {

/// Exit status of a command that ran to its end.
inline constexpr int kExitSuccess = 0;
/// Exit status of a command that failed at run time (a message is on standard error).
inline constexpr int kExitFailure = 1;
/// Exit status for a command line that does not parse.
inline constexpr int kExitUsage = 2;

/// Options of `qvrun trace`.
struct TraceOptions {
    std::vector<std::string> levels;  ///< "GROUP=LEVEL" or a bare LEVEL for "Axelera_Runtime"
    std::string statistics;           ///< "on"/"off" or empty to leave the switch as it is
    std::string immediateFlush;
    std::string toStdout;
    std::string configPath;  ///< empty: the user's qv_trace.ini
};

/// Shows the trace configuration (after applying any changes asked for) and the files of the
/// last run. Throws `std::exception` on failure.
int runTraceCommand(const TraceOptions& options, std::ostream& out);

/// Options of `qvrun trace-export`.
struct TraceExportOptions {
    std::string input;
    std::string output;  ///< empty: the input's name with ".json"; "-": standard output
};

/// Converts a trace file into Chrome trace-event JSON. Throws `std::exception` on failure.
int runTraceExportCommand(const TraceExportOptions& options, std::ostream& out);

}  // namespace QV::Host
