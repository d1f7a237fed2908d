#pragma once
/// A host's view of one plug-in file: opened with dlopen, its entry points resolved by name.

#include "qv_plugin_exports.h"

#include <string>

namespace reliability {

/// The entry points of one loaded plug-in file. The file stays loaded for the life of the
/// process: a plug-in keeps threads and singletons that must not lose their code.
struct PluginLibrary {
    decltype(&::createRuntimeAgent) createRuntimeAgent = nullptr;
    decltype(&::freeRuntimeAgent) freeRuntimeAgent = nullptr;
    decltype(&::getNumberOfSupportedDeviceTypes) getNumberOfSupportedDeviceTypes = nullptr;
    decltype(&::getSupportedDeviceTypes) getSupportedDeviceTypes = nullptr;
    decltype(&::getDeviceStatus) getDeviceStatus = nullptr;
    decltype(&::freeDeviceStatus) freeDeviceStatus = nullptr;
    decltype(&::deviceCtrl) deviceCtrl = nullptr;
    decltype(&::cleanupPlugin) cleanupPlugin = nullptr;
    void* handle = nullptr;

    /// Opens `path` through the reference host's loader and resolves every entry point. Throws
    /// its `PluginLoadError` (a `std::runtime_error`) when the file cannot be opened or lacks one.
    static PluginLibrary open(const std::string& path);
};

/// The simulator build of the plug-in in the build tree, opened once per process.
const PluginLibrary& simulatorPlugin();

}  // namespace reliability
