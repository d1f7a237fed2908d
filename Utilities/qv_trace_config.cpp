#include "qv_trace_config.h"

#include "qv_file_utilities.h"
#include "qv_trace_ini.h"
#include "qv_tracing.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <optional>
#include <sstream>
#include <string>

namespace QVTrace {

namespace {

std::string unreadableText(QV::FileHelper::ReadOutcome outcome) {
    switch (outcome) {
        case QV::FileHelper::ReadOutcome::NotRegular:
            return "is not a regular file";
        case QV::FileHelper::ReadOutcome::TooLarge:
            return "is larger than " + std::to_string(QV::FileHelper::traceConfigMaxBytes) +
                   " bytes";
        default:
            return "cannot be read";
    }
}

}  // namespace

void TraceGroupsRegistry::loadConfig() {
    std::string path;
    try {
        path = QV::FileHelper::traces_dir() + traceConfigFileName;
    } catch (const std::exception&) {
        // Runs while a library loads, where an exception would end the process: a data folder
        // that cannot be made or is refused (said once by the folder check) counts as a missing
        // file.
        configCount = configReadEmpty;
        return;
    }
    // Read whole and bounded, never blocking: this runs inside `dlopen`, under the loader's lock,
    // where a FIFO would hang the host for ever.
    std::string content;
    const QV::FileHelper::ReadOutcome outcome =
        QV::FileHelper::readRegularFile(path, QV::FileHelper::traceConfigMaxBytes, content);
    if (outcome != QV::FileHelper::ReadOutcome::Read) {
        if (outcome != QV::FileHelper::ReadOutcome::Missing) {
            static std::atomic<bool> saidUnreadable{false};
            QV::FileHelper::sayOnce(saidUnreadable,
                                    "tracing stays off: " + path + " " + unreadableText(outcome));
        }
        configCount = configReadEmpty;
        return;
    }
    std::istringstream file(content);
    uint64_t entries = 0;
    std::string line;
    while (std::getline(file, line)) {
        const std::optional<TraceConfigLine> setting = parseTraceConfigLine(line);
        if (!setting) {
            continue;
        }
        if (const std::optional<TraceSwitch> traceSwitch = traceSwitchOfKey(setting->key)) {
            const bool on = traceSwitchValue(setting->value);
            switch (*traceSwitch) {
                case TraceSwitch::Statistics:
                    statsEnabled = on;
                    break;
                case TraceSwitch::ImmediateFlush:
                    immediateFlush = on;
                    break;
                case TraceSwitch::ToStdout:
                    toStdout = on;
                    break;
            }
        } else if (entries < maxConfigEntries) {
            ConfigEntry& entry = configEntries[entries];
            entry.level = traceLevelValue(setting->value);
            const size_t nameLength = std::min(setting->key.size(), maxTraceGroupNameLength);
            std::memcpy(entry.name, setting->key.data(), nameLength);
            entry.name[nameLength] = '\0';
            ++entries;
        }
    }
    configCount = entries == 0 ? configReadEmpty : entries;
}

void TraceGroupsRegistry::registerGroup(uint32_t* levelVariable, const char* groupName) {
    if (groupCount >= maxGroups) {
        return;
    }
    groupEntries[groupCount] = GroupEntry{levelVariable, groupName};
    if (configCount == 0) {
        loadConfig();
    }
    if (configCount != 0 && configCount != configReadEmpty) {
        for (uint64_t i = 0; i < configCount; ++i) {
            if (strcasecmp(configEntries[i].name, groupName) == 0) {
                // Relaxed: trace points read the level relaxed; it is a setting, not a handshake.
                __atomic_store_n(levelVariable, configEntries[i].level, __ATOMIC_RELAXED);
                break;
            }
        }
    }
    ++groupCount;
}

TraceGroupRegistrar::TraceGroupRegistrar(uint32_t* levelVariable, const char* groupName) {
    ::manageTracingFacility(nullptr)->traceGroups().registerGroup(levelVariable, groupName);
}

}  // namespace QVTrace
