#pragma once
/// The rules of the trace configuration file "qv_trace.ini": where it lives, how a line reads,
/// the switch keys, the level words and the limits, for the plug-in that reads it and the
/// reference host that shows and rewrites it.

#include "qv_trace_config.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace QVTrace {

/// The file's name; it is read from the trace folder (`QV::FileHelper::traces_dir`) only.
inline constexpr char traceConfigFileName[] = "qv_trace.ini";

/// The three switches of the trace configuration.
enum class TraceSwitch { Statistics, ImmediateFlush, ToStdout };
inline constexpr std::array<TraceSwitch, 3> traceSwitches = {
    TraceSwitch::Statistics, TraceSwitch::ImmediateFlush, TraceSwitch::ToStdout};

/// The key of a switch as the file spells it ("__TraceStatisticsEnable", ...).
const char* traceSwitchKey(TraceSwitch traceSwitch);

/// The switch whose key `key` is, compared exactly (letter case matters); nothing for a group.
std::optional<TraceSwitch> traceSwitchOfKey(std::string_view key);

/// Group entries kept from one file, and the characters of a group name that count.
inline constexpr size_t maxTraceGroupEntries = TraceGroupsRegistry::maxConfigEntries;
inline constexpr size_t maxTraceGroupNameLength = TraceGroupsRegistry::configNameSize - 1;

/// One setting line: the key trimmed, the value trimmed and in lower case.
struct TraceConfigLine {
    std::string key;
    std::string value;
};

/// A line (without its "\n") as the plug-in reads it: nothing for a line of at most one
/// character, a comment ("#", ";" or "//" first) or a line without "="; otherwise the text before
/// the first "=" and the text after it, each trimmed of blanks and tabs only (a carriage return
/// stays part of the text), the value turned to lower case.
std::optional<TraceConfigLine> parseTraceConfigLine(std::string_view line);

/// A switch's state for the lowered value `value`: on for "yes", "true" and "1".
bool traceSwitchValue(std::string_view value);

/// A group's level for the lowered value `value`: "basic" 1, "detailed" 2, "full" 3, else 0.
uint32_t traceLevelValue(std::string_view value);

/// The name of a level: "None", "Basic", "Detailed", "Full" ("None" for any other value).
const char* traceLevelName(uint32_t level);

}  // namespace QVTrace
