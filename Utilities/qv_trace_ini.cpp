/*
 * Turns the text of the trace configuration into settings, and levels and switches back into their
 * names. A line is first split into a trimmed key and a lowered value; the key then decides
 * whether that value is judged as a switch or as a group's level. The value tests compare with
 * lower-case words only, so they rely on the lowering done while the line is split.
 */
#include "qv_trace_ini.h"

#include <algorithm>
#include <cctype>

namespace QVTrace {

namespace {

// Only blanks and tabs: a carriage return stays part of the text.
std::string_view trimBlanksAndTabs(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

const char* traceSwitchKey(TraceSwitch traceSwitch) {
    switch (traceSwitch) {
        case TraceSwitch::Statistics:
            return "__TraceStatisticsEnable";
        case TraceSwitch::ImmediateFlush:
            return "__TraceImmediateFlush";
        case TraceSwitch::ToStdout:
            return "__TraceToStdout";
    }
    return "";
}

// Searches `traceSwitches`, so an enumerator left out of that array would not be found and
// `loadConfig` would take its key for a group name.
std::optional<TraceSwitch> traceSwitchOfKey(std::string_view key) {
    for (const TraceSwitch traceSwitch : traceSwitches) {
        if (key == traceSwitchKey(traceSwitch)) {
            return traceSwitch;
        }
    }
    return std::nullopt;
}

std::optional<TraceConfigLine> parseTraceConfigLine(std::string_view line) {
    if (line.size() <= 1 || line.front() == '#' || line.front() == ';' ||
        line.substr(0, 2) == "//") {
        return std::nullopt;
    }
    // Only the first equals sign splits: "a=b=c" gives the key "a" and the value "b=c", while "a="
    // gives an empty value.
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        return std::nullopt;
    }
    TraceConfigLine setting{std::string(trimBlanksAndTabs(line.substr(0, equals))),
                            std::string(trimBlanksAndTabs(line.substr(equals + 1)))};
    // The letter is taken as unsigned char because std::tolower is undefined for negative values
    // other than EOF.
    std::transform(setting.value.begin(), setting.value.end(), setting.value.begin(),
                   [](unsigned char letter) { return static_cast<char>(std::tolower(letter)); });
    return setting;
}

bool traceSwitchValue(std::string_view value) {
    return value == "yes" || value == "true" || value == "1";
}

// Knows words only: "3" gives None, although "1" turns a switch on.
uint32_t traceLevelValue(std::string_view value) {
    if (value == "basic") {
        return Level::Basic;
    }
    if (value == "detailed") {
        return Level::Detailed;
    }
    if (value == "full") {
        return Level::Full;
    }
    return Level::None;
}

const char* traceLevelName(uint32_t level) {
    switch (level) {
        case Level::Basic:
            return "Basic";
        case Level::Detailed:
            return "Detailed";
        case Level::Full:
            return "Full";
        default:
            return "None";
    }
}

}  // namespace QVTrace
