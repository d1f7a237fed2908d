// qvrun trace: shows and changes the trace configuration and finds the last run's files.

#include "axelera_trace_names.h"
#include "qv_trace_settings.h"
#include "qvrun_commands.h"

#include <cctype>
#include <chrono>
#include <ctime>
#include <iomanip>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace QV::Host {
namespace {

/// The one trace group the plug-ins register.
constexpr const char* kPluginGroup = kAxeleraTraceGroup;

/// Sets the level of `request` ("GROUP=LEVEL" or a bare LEVEL). The group must be the plug-in's
/// or one the file names already (as the plug-in does, letter case aside): a line for a group
/// nobody registers would do nothing, so a misspelt group is refused rather than written.
/// Throws `UsageError`.
void applyLevel(TraceSettingsFile& settings, const std::string& request) {
    // Splits at the first '=': "GROUP=Full" gives the group "GROUP" and the level "Full", while a
    // bare "Full" is all level and goes to the plug-in's group. A second '=' stays in the level
    // text, so "A=B=Full" asks for the level "B=Full".
    const auto equals = request.find('=');
    const std::string group =
        equals == std::string::npos ? kPluginGroup : request.substr(0, equals);
    const std::string levelText =
        equals == std::string::npos ? request : request.substr(equals + 1);
    const auto level = parseTraceLevel(levelText);
    if (!level) {
        throw UsageError("invalid trace level '" + levelText + "' (None, Basic, Detailed or Full)");
    }
    // Rethrown as `UsageError` so that a malformed group name reaches the caller as the same kind
    // of error as a bad level.
    try {
        TraceSettingsFile::checkGroupName(group);
    } catch (const std::invalid_argument& error) {
        throw UsageError(error.what());
    }
    // `std::tolower` is undefined for negative values other than EOF, and plain char may be
    // signed, hence the cast to unsigned char first.
    const auto lower = [](std::string text) {
        for (char& character : text) {
            character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
        }
        return text;
    };
    // An empty `groupLevel` means the settings do not name the group. The plug-in's own group
    // skips that test, so it can be set even in a file that has no line for it yet.
    if (lower(group) != lower(kPluginGroup) && !settings.groupLevel(group)) {
        std::vector<std::string> known = {kPluginGroup};
        for (const TraceGroupSetting& setting : settings.groups()) {
            known.push_back(setting.group);
        }
        const auto nearest = nearestName(group, known);
        throw UsageError("unknown trace group '" + group + "' (" +
                         (nearest ? "did you mean '" + *nearest + "'?"
                                  : std::string("the plug-in's group is ") + kPluginGroup) +
                         ")");
    }
    settings.setGroupLevel(group, *level);
}

void describeFile(std::ostream& out, const char* label,
                  const std::optional<std::filesystem::path>& path) {
    out << "  " << label;
    if (!path) {
        out << "none yet\n";
        return;
    }
    // With an error_code these calls report failure instead of throwing, so a file that cannot be
    // queried does not end the listing.
    std::error_code error;
    const auto size = std::filesystem::file_size(*path, error);
    const auto written = std::filesystem::last_write_time(*path, error);
    out << path->string();
    if (!error) {
        // The file clock may count from another epoch than the system clock, so the time is
        // converted before it becomes a `time_t`.
        const auto system = std::chrono::file_clock::to_sys(written);
        const std::time_t seconds = std::chrono::system_clock::to_time_t(system);
        std::tm local{};
        localtime_r(&seconds, &local);
        out << " (" << size << " bytes, written " << std::put_time(&local, "%Y-%m-%d %H:%M:%S")
            << ")";
    }
    out << "\n";
}

}  // namespace

// Applies the requested changes, saves them once, then prints the resulting state. Without change
// options it only prints.
int runTraceCommand(const TraceOptions& options, std::ostream& out) {
    const std::filesystem::path path = options.configPath.empty()
                                           ? TraceSettingsFile::defaultPath()
                                           : std::filesystem::path(options.configPath);
    TraceSettingsFile settings(path);

    bool changed = false;
    // A `UsageError` from any request leaves before `save` is reached, so a command with one bad
    // level saves none of its levels.
    for (const auto& request : options.levels) {
        applyLevel(settings, request);
        changed = true;
    }
    // One table serves both the changes here and the listing below. It holds pointers into
    // `options`, so the option strings are not copied.
    const std::pair<const std::string*, TraceSwitch> switches[] = {
        {&options.statistics, TraceSwitch::Statistics},
        {&options.immediateFlush, TraceSwitch::ImmediateFlush},
        {&options.toStdout, TraceSwitch::ToStdout}};
    for (const auto& [value, traceSwitch] : switches) {
        // Empty means the option was not given and leaves the switch as it is. Only the exact text
        // "on" turns a switch on; other text turns it off.
        if (!value->empty()) {
            settings.setSwitch(traceSwitch, *value == "on");
            changed = true;
        }
    }
    if (changed) {
        settings.save();
    }

    out << "Trace configuration: " << settings.path().string() << "\n";
    if (!settings.exists()) {
        out << "  (no such file: every group is None and every switch off)\n";
    }
    out << "Trace groups:\n";
    auto groups = settings.groups();
    // The plug-in's group is listed even when the settings lack it. The entry goes into a local
    // copy, so it is never saved, and its line number 0 makes the loop below add "(not set)".
    if (!settings.groupLevel(kPluginGroup)) {
        groups.insert(groups.begin(), TraceGroupSetting{kPluginGroup, 0, 0});
    }
    for (const auto& group : groups) {
        // `setw` holds for one output only, so each row sets it again. A name longer than 32
        // characters is printed whole and pushes its "=" to the right.
        out << "  " << std::left << std::setw(32) << group.group << " = "
            << traceLevelName(group.level);
        if (group.lineNumber == 0) {
            out << " (not set)";
        }
        out << "\n";
    }
    out << "Switches:\n";
    for (const auto& [value, traceSwitch] : switches) {
        out << "  " << std::left << std::setw(32) << traceSwitchKey(traceSwitch) << " = "
            << (settings.switchOn(traceSwitch) ? "on" : "off") << "\n";
    }
    for (const size_t line : settings.linesWithCarriageReturn()) {
        out << "Warning: line " << line
            << " ends in a carriage return, which the plug-in reads as part of the value\n";
    }
    if (changed) {
        out << "Saved; the change takes effect when a plug-in is next loaded.\n";
    }
    // The search follows the configuration file's folder, so choosing another configuration path
    // also changes where the last run's files are looked for.
    const LastRunFiles files = findLastRunFiles(settings.path().parent_path());
    out << "Files of the last run (in " << settings.path().parent_path().string() << "):\n";
    describeFile(out, "trace file: ", files.traceFile);
    describeFile(out, "log file:   ", files.logFile);
    return kExitSuccess;
}

}  // namespace QV::Host
