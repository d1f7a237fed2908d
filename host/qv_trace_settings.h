#pragma once
/// The user's trace configuration file "qv_trace.ini", read with the same rules as the plug-in
/// reads it and rewritten line by line so that unrelated lines survive.

#include "qv_trace_ini.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QV::Host {

/// The switches, their keys and the level names, as the plug-in reads them (qv_trace_ini.h).
using QVTrace::traceLevelName;
using QVTrace::TraceSwitch;
using QVTrace::traceSwitchKey;

/// The level named by `text` ("none", "basic", "detailed", "full" in any letter case, or the
/// digits 0 to 3); nothing for any other text.
std::optional<uint32_t> parseTraceLevel(std::string_view text);

/// One group entry as the plug-in takes it: the first line for a group (ignoring letter case).
struct TraceGroupSetting {
    std::string group;  ///< the key as written on that line
    uint32_t level = 0;
    size_t lineNumber = 0;  ///< 1-based
};

/// The trace configuration file as lines. Reading never fails (a missing file is an empty
/// configuration); `save` writes it back with only the lines that a setter changed or added.
class TraceSettingsFile {
  public:
    /// "<per-user data folder>traces/qv_trace.ini", the only place the plug-in reads; creates
    /// the data folder when absent (throws the standard library's filesystem error if it cannot).
    static std::filesystem::path defaultPath();

    /// Reads the file at `path` when it exists; throws `std::runtime_error` "cannot read <path>"
    /// when it exists but cannot be read.
    explicit TraceSettingsFile(std::filesystem::path path);

    /// Whether the file existed when read (or has been saved since).
    bool exists() const { return fileExists; }
    const std::filesystem::path& path() const { return filePath; }

    /// The level the plug-in gives `group`: that of the first group line whose key equals the
    /// name ignoring letter case, or nothing when there is none (the group stays at None).
    std::optional<uint32_t> groupLevel(std::string_view group) const;

    /// Every group the file configures, first entry per group (ignoring letter case), in file
    /// order.
    std::vector<TraceGroupSetting> groups() const;

    /// The switch as the plug-in reads it: the value of its last line, off without one.
    bool switchOn(TraceSwitch traceSwitch) const;

    /// Throws `std::invalid_argument` "invalid trace group name '<group>'" for a name that the
    /// plug-in could never match (empty, longer than 63 characters, the key of a switch, with
    /// "=" or a line break, or starting or ending in a blank).
    static void checkGroupName(std::string_view group);

    /// Makes every line of `group` (ignoring letter case) give `level`, appending a line when
    /// there is none. Throws as `checkGroupName` for a name that the plug-in could never match.
    void setGroupLevel(std::string_view group, uint32_t level);

    /// Makes every line of the switch give `on`, appending a line when there is none.
    void setSwitch(TraceSwitch traceSwitch, bool on);

    /// Line numbers (1-based) of setting lines that end in a carriage return: the plug-in keeps
    /// it as part of the value, so such a group reads as None and such a switch as off.
    std::vector<size_t> linesWithCarriageReturn() const;

    /// Writes the lines to `path()` through a temporary file renamed over it, creating the
    /// folder. Throws `std::runtime_error` "cannot write <path>: <reason>" on failure.
    void save();

  private:
    /// Adds a line at the end, heading a new file with a comment that says what it holds.
    void appendLine(std::string line);

    std::filesystem::path filePath;
    bool fileExists = false;
    std::vector<std::string> lines;  // without their "\n"
    bool endsWithNewline = true;
};

/// The files of the plug-in's last run in the trace folder `traceFolder`: the newest trace
/// file ("qv_trace.<stem>[.N].txt") and the newest log file ("qv_log.<stem>[.N].txt").
struct LastRunFiles {
    std::optional<std::filesystem::path> traceFile;
    std::optional<std::filesystem::path> logFile;
};

/// Looks for the newest trace and log files in `traceFolder` (by modification time; ".bak"
/// backups are older runs). A missing folder gives nothing. Does not throw.
LastRunFiles findLastRunFiles(const std::filesystem::path& traceFolder);

}  // namespace QV::Host
