#include "plugin_library.h"

#include <dlfcn.h>

#include "qv_plugin_loader.h"

#include <memory>
#include <mutex>
#include <vector>

namespace reliability {

PluginLibrary PluginLibrary::open(const std::string& path) {
    // The reference host's loader opens the file and resolves every entry point; it is kept for
    // the life of the process, as a host keeps its plug-in.
    static std::mutex loadersMutex;
    static std::vector<std::unique_ptr<QV::Host::PluginLibrary>> loaders;
    auto loader = std::make_unique<QV::Host::PluginLibrary>(path);
    const QV::Host::PluginEntryPoints& entryPoints = loader->entryPoints();
    PluginLibrary library;
    library.createRuntimeAgent = entryPoints.createRuntimeAgent;
    library.freeRuntimeAgent = entryPoints.freeRuntimeAgent;
    library.getNumberOfSupportedDeviceTypes = entryPoints.getNumberOfSupportedDeviceTypes;
    library.getSupportedDeviceTypes = entryPoints.getSupportedDeviceTypes;
    library.getDeviceStatus = entryPoints.getDeviceStatus;
    library.freeDeviceStatus = entryPoints.freeDeviceStatus;
    library.deviceCtrl = entryPoints.deviceCtrl;
    library.cleanupPlugin = entryPoints.cleanupPlugin;
    // Already loaded by the loader: this only gives the handle for looking up other names.
    library.handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    std::lock_guard<std::mutex> guard(loadersMutex);
    loaders.push_back(std::move(loader));
    return library;
}

const PluginLibrary& simulatorPlugin() {
    static const PluginLibrary library = PluginLibrary::open(QV_SIM_PLUGIN_PATH);
    return library;
}

}  // namespace reliability
