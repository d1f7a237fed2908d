#pragma once
/// Why a Metis plug-in file found no device: what its discovery looks at (the device folders and
/// the vendor library of its build settings), checked again from qvrun.

#include "axelera_platform.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace QV::Host {

/// One folder discovery searches for "metis*" entries.
struct DiscoveryFolder {
    std::string role;  ///< "device nodes" or "class entries"
    std::string path;
    /// Entries matching "metis*" (counted as the plug-in counts them); empty when the folder
    /// cannot be searched.
    std::optional<int32_t> matching;
    std::string error;  ///< why the folder cannot be searched
};

/// What qvrun found where a plug-in file's discovery looks.
struct DiscoveryCheck {
    std::string pluginFile;  ///< file name of the plug-in ("libqv_axelera.so")
    std::vector<DiscoveryFolder> folders;
    std::string libraryPath;
    bool libraryOpens = false;
    std::string libraryError;  ///< the dynamic loader's text when it does not open
    /// Whether the plug-in opens the library at all: only when every folder has a match.
    bool pluginOpensLibrary = false;
    /// One sentence: the most likely reason for the empty discovery.
    std::string cause;
};

/// The platform of the plug-in file at `pluginPath` when it is one of the two Metis plug-in files
/// (by file name); empty for any other file.
std::optional<AxeleraPlatform> platformOfPluginFile(const std::string& pluginPath);

/// Searches the folders and tries to open the library of `platform` (the library is closed again
/// at once). Does not throw but for allocation failure.
DiscoveryCheck checkDiscovery(const std::string& pluginFile, const AxeleraPlatform& platform);

/// The check as lines for the terminal, each indented by two blanks, ending with the cause.
void printDiscovery(std::ostream& out, const DiscoveryCheck& check);

/// The check as a JSON object ("plugin_file", "folders", "library", "cause").
nlohmann::json discoveryJson(const DiscoveryCheck& check);

}  // namespace QV::Host
