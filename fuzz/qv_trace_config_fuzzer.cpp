/// Fuzz target: reading "qv_trace.ini" (`TraceGroupsRegistry::loadConfig`) and the level lookup
/// of group registration, on a fuzzed file written into the trace folder of a temporary HOME. The
/// registry's switches, configured entries and the levels given to two groups are checked against
/// a plain reading of the file, line by line.

#include "qv_fuzz_entries.h"
#include "qv_fuzz_support.h"
#include "qv_trace_config.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace QVFuzz {

namespace {

using QVTrace::TraceGroupsRegistry;

// A level variable value no configuration line can produce: a group without a configured entry
// keeps it.
constexpr uint32_t untouchedLevel = 77;

struct PlainEntry {
    uint32_t level;
    std::string name;
};

// What the file says, read the plain way.
struct PlainConfig {
    bool statsEnabled = false;
    bool immediateFlush = false;
    bool toStdout = false;
    std::vector<PlainEntry> entries;
};

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string trimmed(const std::string& text) {
    size_t first = 0;
    size_t end = text.size();
    while (first < end && (text[first] == ' ' || text[first] == '\t')) {
        ++first;
    }
    while (end > first && (text[end - 1] == ' ' || text[end - 1] == '\t')) {
        --end;
    }
    return text.substr(first, end - first);
}

PlainConfig plainRead(const std::string& content) {
    PlainConfig config;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) {
            end = content.size();
        }
        const std::string line = content.substr(start, end - start);
        start = end + 1;
        if (line.size() <= 1 || line[0] == '#' || line[0] == ';' ||
            (line[0] == '/' && line[1] == '/')) {
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = trimmed(line.substr(0, equals));
        std::string value = trimmed(line.substr(equals + 1));
        for (char& c : value) {
            c = lowerAscii(c);
        }
        const bool on = value == "yes" || value == "true" || value == "1";
        if (key == "__TraceStatisticsEnable") {
            config.statsEnabled = on;
        } else if (key == "__TraceImmediateFlush") {
            config.immediateFlush = on;
        } else if (key == "__TraceToStdout") {
            config.toStdout = on;
        } else if (config.entries.size() < TraceGroupsRegistry::maxConfigEntries) {
            const uint32_t level = value == "basic"      ? 1
                                   : value == "detailed" ? 2
                                   : value == "full"     ? 3
                                                         : 0;
            config.entries.push_back(
                {level, key.substr(0, TraceGroupsRegistry::configNameSize - 1)});
        }
    }
    return config;
}

bool equalIgnoringCase(const char* left, const char* right) {
    for (; *left != '\0' && *right != '\0'; ++left, ++right) {
        if (lowerAscii(*left) != lowerAscii(*right)) {
            return false;
        }
    }
    return *left == *right;
}

// The level registration gives a group of `name`: that of the first configured entry of the same
// name (compared as the C text the entry holds), or the untouched value.
uint32_t plainLevel(const PlainConfig& config, const std::string& name) {
    for (const PlainEntry& entry : config.entries) {
        if (equalIgnoringCase(entry.name.c_str(), name.c_str())) {
            return entry.level;
        }
    }
    return untouchedLevel;
}

std::string configPath() {
    const char* home = std::getenv("HOME");
    check(home != nullptr && *home != '\0', "no HOME for the trace folder");
    return std::string(home) + "/.local/share/Quorvex/traces/qv_trace.ini";
}

}  // namespace

int traceConfigEntry(const uint8_t* data, size_t size) {
    InputReader input(data, size);
    // A group name is a C text: it ends at its first NUL.
    std::string groupName = input.text(80);
    groupName.resize(std::strlen(groupName.c_str()));
    const std::string content = input.rest();

    const std::string path = configPath();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // A new file each time rather than a truncated one: rewriting a truncated file makes the file
    // system flush it on close, which would slow each run down to the disk's pace.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(content.data(), static_cast<std::streamsize>(content.size()));
        check(file.good(), "cannot write the configuration file", path);
    }

    // The registry is about 84 KB: on the heap, zeroed as a facility builds it.
    static const std::unique_ptr<TraceGroupsRegistry> registry(new TraceGroupsRegistry);
    std::memset(static_cast<void*>(registry.get()), 0, sizeof(TraceGroupsRegistry));

    uint32_t runtimeLevel = untouchedLevel;
    uint32_t fuzzedLevel = untouchedLevel;
    registry->registerGroup(&runtimeLevel, "Axelera_Runtime");
    registry->registerGroup(&fuzzedLevel, groupName.c_str());

    const PlainConfig expected = plainRead(content);
    check(registry->groupCount == 2, "two registrations did not give two groups");
    check(registry->statsEnabled == expected.statsEnabled, "statistics switch differs", content);
    check(registry->immediateFlush == expected.immediateFlush, "immediate-flush switch differs",
          content);
    check(registry->toStdout == expected.toStdout, "standard-output switch differs", content);
    if (expected.entries.empty()) {
        check(registry->configCount == TraceGroupsRegistry::configReadEmpty,
              "a file without group lines does not mark the configuration read and empty",
              std::to_string(registry->configCount));
    } else {
        check(registry->configCount == expected.entries.size(), "number of entries differs",
              std::to_string(registry->configCount));
        for (size_t i = 0; i < expected.entries.size(); ++i) {
            const TraceGroupsRegistry::ConfigEntry& entry = registry->configEntries[i];
            const PlainEntry& plain = expected.entries[i];
            check(entry.level == plain.level, "entry level differs", plain.name);
            check(std::memcmp(entry.name, plain.name.data(), plain.name.size()) == 0 &&
                      entry.name[plain.name.size()] == '\0',
                  "entry name differs", plain.name);
        }
    }
    check(runtimeLevel == plainLevel(expected, "Axelera_Runtime"),
          "level of Axelera_Runtime differs", std::to_string(runtimeLevel));
    check(fuzzedLevel == plainLevel(expected, groupName), "level of the fuzzed group differs",
          groupName);
    return 0;
}

}  // namespace QVFuzz
