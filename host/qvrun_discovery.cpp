/*
 * Repeats from qvrun the checks a Metis plug-in's discovery depends on, to explain why no card was
 * listed. platformOfPluginFile turns the plug-in's file name into platform settings;
 * checkDiscovery counts matching entries in two folders, tries the vendor library with the dynamic
 * loader and derives one cause from both results. The outcome is a plain DiscoveryCheck, which
 * printDiscovery and discoveryJson read. A folder or library that fails ends up as text in that
 * record.
 */
#include "qvrun_discovery.h"

#include "qv_file_utilities.h"

#include <dlfcn.h>

#include <exception>
#include <filesystem>
#include <iomanip>

namespace QV::Host {
namespace {

// The file names the build gives the two plug-in files.
constexpr const char* kProductionPluginFile = "libqv_axelera.so";
constexpr const char* kSimPluginFile = "libqv_axelera_sim.so";

// Leaves `matching` empty on failure and puts the reason in `error`; a count of zero means the
// folder was searched and held no match.
DiscoveryFolder searchFolder(std::string role, const std::string& path) {
    DiscoveryFolder folder{std::move(role), path, std::nullopt, std::string()};
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) {
        folder.error = error ? error.message() : "no such folder";
        return folder;
    }
    // An exception from the count becomes this folder's error text, so the other folder and the
    // library are still checked.
    try {
        folder.matching =
            QV::FileHelper::count_files_matching_wildcard(path, kAxeleraDeviceNodePattern);
    } catch (const std::exception& failure) {
        folder.error = failure.what();
    }
    return folder;
}

// An empty `matching` is tested first because it must not be read as a count; 1 gives "1 entry", 3
// gives "3 entries".
std::string folderText(const DiscoveryFolder& folder) {
    if (!folder.matching) {
        return "cannot be searched: " + folder.error;
    }
    if (*folder.matching == 0) {
        return std::string("no entry matching \"") + kAxeleraDeviceNodePattern + "\"";
    }
    return std::to_string(*folder.matching) + (*folder.matching == 1 ? " entry" : " entries") +
           " matching \"" + kAxeleraDeviceNodePattern + "\"";
}

// Follows the order discovery depends on: device entries, then the library, then the cards
// themselves. The first failed step names the cause, so missing nodes hide a library problem in
// this sentence.
std::string causeOf(const DiscoveryCheck& check, bool simulator) {
    if (!check.pluginOpensLibrary) {
        return simulator ? "the simulated device tree beside the plug-in file is missing or "
                           "incomplete: reinstall or rebuild the package"
                         : "no Metis device nodes: no card is installed or its kernel driver is "
                           "not loaded";
    }
    if (!check.libraryOpens) {
        return simulator ? "the simulator library beside the plug-in file cannot be opened: "
                           "reinstall or rebuild the package"
                         : "the device nodes are there but Axelera's runtime library is missing "
                           "or cannot be opened at that path: install it, or build with "
                           "-DQV_AXELERA_LIBRARY=<path>";
    }
    return simulator ? "the device tree and the library are there but the simulator lists no "
                       "card: check the cards of its configuration (AXSIM_CONFIG)"
                     : "the device nodes and the library are there but the library lists no "
                       "card: check the card's driver and firmware";
}

}  // namespace

std::optional<AxeleraPlatform> platformOfPluginFile(const std::string& pluginPath) {
    const std::filesystem::path path(pluginPath);
    const std::string name = path.filename().string();
    if (name == kProductionPluginFile) {
        return axeleraProductionPlatform();
    }
    if (name == kSimPluginFile) {
        const std::string folder = path.parent_path().string();
        // The slash makes the folder usable as a path prefix: "/opt/qv/libqv_axelera_sim.so" gives
        // "/opt/qv/". A bare file name keeps the prefix empty, since a lone "/" would mean the
        // root folder.
        return axeleraSimPlatform(folder.empty() ? std::string() : folder + "/");
    }
    return std::nullopt;
}

DiscoveryCheck checkDiscovery(const std::string& pluginFile, const AxeleraPlatform& platform) {
    DiscoveryCheck check;
    check.pluginFile = pluginFile;
    check.folders.push_back(searchFolder("device nodes", platform.devDir));
    check.folders.push_back(searchFolder("class entries", platform.sysClassDir));
    check.pluginOpensLibrary = true;
    for (const DiscoveryFolder& folder : check.folders) {
        // A folder that could not be searched counts as zero, so one such folder is enough to make
        // this false.
        check.pluginOpensLibrary = check.pluginOpensLibrary && folder.matching.value_or(0) > 0;
    }
    check.libraryPath = platform.libraryPath;
    // Clears any earlier loader error, so the text read after a failed dlopen belongs to this
    // call.
    dlerror();
    // Tried even when a folder had no match, so the report covers the library too.
    void* library = dlopen(platform.libraryPath.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (library != nullptr) {
        check.libraryOpens = true;
        dlclose(library);
    } else {
        // dlerror may return null, and a std::string must not be built from a null pointer.
        const char* text = dlerror();
        check.libraryError = text != nullptr ? text : "unknown error";
    }
    // Runs last because the cause is chosen from the two flags set above.
    check.cause = causeOf(check, pluginFile == kSimPluginFile);
    return check;
}

void printDiscovery(std::ostream& out, const DiscoveryCheck& check) {
    out << "  Discovery of " << check.pluginFile << " (its build settings) looks at:\n";
    for (const DiscoveryFolder& folder : check.folders) {
        out << "  " << std::left << std::setw(15) << folder.role << folder.path << ": "
            << folderText(folder) << "\n";
    }
    out << "  " << std::left << std::setw(15) << "vendor library" << check.libraryPath << ": "
        << (check.libraryOpens ? "opens" : "cannot be opened: " + check.libraryError)
        << (check.pluginOpensLibrary
                ? "\n"
                : std::string(" (the plug-in opens it only when both folders hold \"") +
                      kAxeleraDeviceNodePattern + "\" entries)\n");
    out << "  Likely cause: " << check.cause << ".\n";
}

nlohmann::json discoveryJson(const DiscoveryCheck& check) {
    nlohmann::json folders = nlohmann::json::array();
    for (const DiscoveryFolder& folder : check.folders) {
        nlohmann::json entry = {{"role", folder.role}, {"path", folder.path}};
        if (folder.matching) {
            entry["matching"] = *folder.matching;
        } else {
            // null tells an unsearchable folder from one with 0 matches; only then does the entry
            // carry "error".
            entry["matching"] = nullptr;
            entry["error"] = folder.error;
        }
        folders.push_back(std::move(entry));
    }
    nlohmann::json library = {{"path", check.libraryPath},
                              {"opens", check.libraryOpens},
                              {"opened_by_plugin", check.pluginOpensLibrary}};
    if (!check.libraryOpens) {
        library["error"] = check.libraryError;
    }
    return {{"plugin_file", check.pluginFile},
            {"folders", std::move(folders)},
            {"library", std::move(library)},
            {"cause", check.cause}};
}

}  // namespace QV::Host
