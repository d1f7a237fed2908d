#include "qv_trace_config.h"

#include "qv_file_utilities.h"
#include "qv_tracing.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>

namespace QVTrace {

namespace {

// Only blanks and tabs: a carriage return stays part of the text.
std::string trimBlanksAndTabs(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool switchValue(const std::string& value) {
    return value == "yes" || value == "true" || value == "1";
}

uint32_t levelValue(const std::string& value) {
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
        path = QV::FileHelper::traces_dir() + "qv_trace.ini";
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
        if (line.size() <= 1 || line[0] == '#' || line[0] == ';' || line.rfind("//", 0) == 0) {
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = trimBlanksAndTabs(line.substr(0, equals));
        std::string value = trimBlanksAndTabs(line.substr(equals + 1));
        std::transform(value.begin(), value.end(), value.begin(), [](char c) {
            return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        });
        if (key == "__TraceStatisticsEnable") {
            statsEnabled = switchValue(value);
        } else if (key == "__TraceImmediateFlush") {
            immediateFlush = switchValue(value);
        } else if (key == "__TraceToStdout") {
            toStdout = switchValue(value);
        } else if (entries < maxConfigEntries) {
            ConfigEntry& entry = configEntries[entries];
            entry.level = levelValue(value);
            const size_t nameLength = std::min(key.size(), configNameSize - 1);
            std::memcpy(entry.name, key.data(), nameLength);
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
