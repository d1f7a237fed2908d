/*
 * Edits the trace settings file as a list of raw lines, so comments, order and lines nobody
 * touched survive a save. The constructor loads the lines, the queries parse them anew on each
 * call, and the setters rewrite matching lines or append one. Nothing reaches the disk before
 * `save`, which writes a temporary file and renames it over the old one. Two free functions stand
 * beside the class: one reads a level from text, the other finds the newest trace and log files.
 */
#include "qv_trace_settings.h"

#include "qv_file_utilities.h"
#include "qv_host_file.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <fcntl.h>
#include <unistd.h>

namespace QV::Host {
namespace {

using QVTrace::maxTraceGroupEntries;
using QVTrace::maxTraceGroupNameLength;
using QVTrace::parseTraceConfigLine;
using QVTrace::traceLevelValue;
using QVTrace::traceSwitchOfKey;

// The letter goes in as `unsigned char` because `std::tolower` is undefined for negative values,
// which a plain `char` may hold.
std::string toLower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char letter) { return static_cast<char>(std::tolower(letter)); });
    return text;
}

// The sizes are compared first because `std::equal` with three iterators would otherwise read past
// a shorter `right`.
bool equalsIgnoringCase(std::string_view left, std::string_view right) {
    return left.size() == right.size() &&
           std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

// Returns the regular file with the latest write time, the first one met on a tie. A folder that
// cannot be opened gives nothing instead of an exception.
std::optional<std::filesystem::path> newestMatching(const std::filesystem::path& folder,
                                                    std::string_view prefix) {
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) {
        return std::nullopt;
    }
    std::optional<std::filesystem::path> newest;
    std::filesystem::file_time_type newestTime;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        const std::string_view extension = QV::FileHelper::outputFileExtension;
        // The name must be longer than prefix and extension together, so something stands between
        // them and the `substr` start cannot wrap below zero.
        if (name.size() <= prefix.size() + extension.size() || name.rfind(prefix, 0) != 0 ||
            name.substr(name.size() - extension.size()) != extension ||
            !entry.is_regular_file(error)) {
            continue;
        }
        const auto time = entry.last_write_time(error);
        // A file whose time cannot be read, for instance because it has just been removed, is
        // passed over without ending the search.
        if (error) {
            continue;
        }
        if (!newest || time > newestTime) {
            newest = entry.path();
            newestTime = time;
        }
    }
    return newest;
}

}  // namespace

// Takes a level's name in any case or its plain digit: "2" matches, while "02" and " 2" do not.
std::optional<uint32_t> parseTraceLevel(std::string_view text) {
    const std::string lowered = toLower(std::string(text));
    for (uint32_t level = 0; level <= 3; ++level) {
        if (lowered == toLower(traceLevelName(level)) || lowered == std::to_string(level)) {
            return level;
        }
    }
    return std::nullopt;
}

std::filesystem::path TraceSettingsFile::defaultPath() {
    // The path alone: the trace folder is made only when the file is saved.
    return std::filesystem::path(QV::FileHelper::appdata_qv_dir()) /
           QV::FileHelper::traceFolderName / QVTrace::traceConfigFileName;
}

TraceSettingsFile::TraceSettingsFile(std::filesystem::path path) : filePath(std::move(path)) {
    // The plug-in's own reading rules: a regular file of bounded size, opened without blocking.
    const std::optional<std::string> content =
        readHostFile(filePath, QV::FileHelper::traceConfigMaxBytes, true);
    // A file that could not be read leaves the object empty with `fileExists` unset, which later
    // makes `appendLine` write the heading.
    if (!content) {
        return;
    }
    const std::string& text = *content;
    fileExists = true;
    size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            // Remembered so that `save` gives the file back as it was: "a\nb" and "a\nb\n" both
            // load as two lines and differ only in this flag.
            endsWithNewline = false;
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// The first matching entry decides, and later duplicates are ignored.
std::optional<uint32_t> TraceSettingsFile::groupLevel(std::string_view group) const {
    size_t entries = 0;
    for (const auto& line : lines) {
        const auto setting = parseTraceConfigLine(line);
        if (!setting || traceSwitchOfKey(setting->key)) {
            continue;
        }
        // Counted before the key is looked at, so entries with empty keys and duplicates use up
        // the limit too.
        if (++entries > maxTraceGroupEntries) {
            break;
        }
        if (!setting->key.empty() &&
            equalsIgnoringCase(std::string_view(setting->key).substr(0, maxTraceGroupNameLength),
                               group)) {
            return traceLevelValue(setting->value);
        }
    }
    return std::nullopt;
}

// Follows the same limit, cut and first-entry rule as `groupLevel`, so both report the same level
// for a group. Line numbers count from 1.
std::vector<TraceGroupSetting> TraceSettingsFile::groups() const {
    std::vector<TraceGroupSetting> result;
    size_t entries = 0;
    for (size_t index = 0; index < lines.size(); ++index) {
        const auto setting = parseTraceConfigLine(lines[index]);
        if (!setting || traceSwitchOfKey(setting->key)) {
            continue;
        }
        if (++entries > maxTraceGroupEntries) {
            break;
        }
        const std::string name = setting->key.substr(0, maxTraceGroupNameLength);
        const bool seen = std::any_of(result.begin(), result.end(), [&](const auto& known) {
            return equalsIgnoringCase(known.group, name);
        });
        if (!name.empty() && !seen) {
            result.push_back({name, traceLevelValue(setting->value), index + 1});
        }
    }
    return result;
}

// Here the last matching line wins, unlike for groups, so the loop must not stop at the first hit.
// A switch that is not in the file is off.
bool TraceSettingsFile::switchOn(TraceSwitch traceSwitch) const {
    bool on = false;
    for (const auto& line : lines) {
        const auto setting = parseTraceConfigLine(line);
        if (setting && traceSwitchOfKey(setting->key) == traceSwitch) {
            on = QVTrace::traceSwitchValue(setting->value);
        }
    }
    return on;
}

// Keeps out names that would not read back as the same group: a switch's key would be taken for
// the switch, "=" would end the key early, and a line break would split the entry. The empty test
// comes first so that `size() - 1` cannot wrap.
void TraceSettingsFile::checkGroupName(std::string_view group) {
    const std::string name(group);
    if (name.empty() || name.size() > maxTraceGroupNameLength || traceSwitchOfKey(name) ||
        name.find_first_of("=\n\r") != std::string::npos ||
        // The plug-in trims a key of blanks and tabs, so such a name could never match.
        name.find_first_of(" \t") == 0 || name.find_last_of(" \t") == name.size() - 1) {
        throw std::invalid_argument("invalid trace group name '" + name + "'");
    }
}

void TraceSettingsFile::setGroupLevel(std::string_view group, uint32_t level) {
    checkGroupName(group);
    const std::string name(group);
    bool found = false;
    for (auto& line : lines) {
        const auto setting = parseTraceConfigLine(line);
        if (setting && !traceSwitchOfKey(setting->key) &&
            equalsIgnoringCase(std::string_view(setting->key).substr(0, maxTraceGroupNameLength),
                               name)) {
            // Every matching line is rewritten, so it does not matter which duplicate a reader
            // picks. The spelling of the key in the file is kept, not the caller's.
            line = setting->key + " = " + traceLevelName(level);
            found = true;
        }
    }
    if (!found) {
        appendLine(name + " = " + traceLevelName(level));
    }
}

void TraceSettingsFile::setSwitch(TraceSwitch traceSwitch, bool on) {
    bool found = false;
    for (auto& line : lines) {
        const auto setting = parseTraceConfigLine(line);
        if (setting && traceSwitchOfKey(setting->key) == traceSwitch) {
            // All duplicates are changed here as well, since `switchOn` goes by the last one.
            line = std::string(traceSwitchKey(traceSwitch)) + " = " + (on ? "yes" : "no");
            found = true;
        }
    }
    if (!found) {
        appendLine(std::string(traceSwitchKey(traceSwitch)) + " = " + (on ? "yes" : "no"));
    }
}

void TraceSettingsFile::appendLine(std::string line) {
    // The heading is only for a file that did not exist; an existing empty file gets just the new
    // line.
    if (lines.empty() && !fileExists) {
        lines.push_back(
            "# Trace configuration of the Quorvex plug-ins, read when a plug-in is loaded.");
        lines.push_back("# Group levels: None, Basic, Detailed, Full. Switches: yes or no.");
    }
    lines.push_back(std::move(line));
    // `save` ends every line but the last with a newline anyway, so the new entry never runs into
    // a previous last line that had none.
    endsWithNewline = true;
}

// The constructor splits at "\n" alone, so a file with "\r\n" endings keeps the "\r" at the end of
// each stored line. Lines that do not parse as settings are not reported.
std::vector<size_t> TraceSettingsFile::linesWithCarriageReturn() const {
    std::vector<size_t> result;
    for (size_t index = 0; index < lines.size(); ++index) {
        if (parseTraceConfigLine(lines[index]) && !lines[index].empty() &&
            lines[index].back() == '\r') {
            result.push_back(index + 1);
        }
    }
    return result;
}

// The old settings stay untouched until the final rename. A failure once the temporary file is
// open removes that file and throws.
void TraceSettingsFile::save() {
    std::error_code error;
    std::filesystem::create_directories(filePath.parent_path(), error);
    if (error) {
        throw std::runtime_error("cannot write " + filePath.string() + ": " + error.message());
    }
    std::filesystem::path temporary = filePath;
    // The temporary file sits in the same folder so that the rename stays within one file system,
    // and the process number keeps two saving processes apart.
    temporary += ".tmp." + std::to_string(::getpid());
    std::string content;
    for (size_t index = 0; index < lines.size(); ++index) {
        content += lines[index];
        if (index + 1 < lines.size() || endsWithNewline) {
            content += '\n';
        }
    }
    // The temporary name is predictable, so it is created new and never through a link planted
    // under it (a stale one, from a process of the same number, is removed first: unlink removes
    // a link, not its target). The rename then replaces the settings file itself, not a target
    // it may link to.
    int descriptor = -1;
    // Two attempts at most: the first may find a leftover and remove it, the second creates the
    // file or gives up.
    for (int attempt = 0; attempt < 2 && descriptor < 0; ++attempt) {
        descriptor = ::open(temporary.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
        if (descriptor < 0 && errno == EEXIST && attempt == 0) {
            (void)::unlink(temporary.c_str());
        } else if (descriptor < 0) {
            break;
        }
    }
    if (descriptor < 0) {
        throw std::runtime_error("cannot write " + filePath.string() + ": " + std::strerror(errno));
    }
    const char* next = content.data();
    size_t left = content.size();
    int failure = 0;
    while (left > 0) {
        const ssize_t written = ::write(descriptor, next, left);
        // An interrupted write has stored nothing and is simply repeated.
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            // A write of zero bytes sets no `errno`, so `EIO` stands in; otherwise the loop would
            // either spin or report no error.
            failure = written < 0 ? errno : EIO;
            break;
        }
        // A write may take only part of the data, and the next round continues with the rest.
        next += written;
        left -= static_cast<size_t>(written);
    }
    // Closing can report a write error that was held back, so it is checked before the rename; an
    // earlier failure keeps precedence.
    if (::close(descriptor) != 0 && failure == 0) {
        failure = errno;
    }
    if (failure != 0) {
        std::filesystem::remove(temporary, error);
        throw std::runtime_error("cannot write " + filePath.string() + ": " +
                                 std::strerror(failure));
    }
    std::filesystem::rename(temporary, filePath, error);
    if (error) {
        std::filesystem::remove(temporary, error);
        throw std::runtime_error("cannot write " + filePath.string() + ": " + error.message());
    }
    // From now on `appendLine` treats the file as existing and adds no heading.
    fileExists = true;
}

// The two files are chosen independently by write time, and either may be missing.
LastRunFiles findLastRunFiles(const std::filesystem::path& traceFolder) {
    return {newestMatching(traceFolder, QV::FileHelper::traceFilePrefix),
            newestMatching(traceFolder, QV::FileHelper::logFilePrefix)};
}

}  // namespace QV::Host
