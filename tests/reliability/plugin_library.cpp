#include "plugin_library.h"

#include <dlfcn.h>

#include <stdexcept>

namespace reliability {

namespace {

template <typename Function>
void resolve(void* handle, const char* name, Function& slot) {
    ::dlerror();
    void* symbol = ::dlsym(handle, name);
    if (symbol == nullptr) {
        const char* reason = ::dlerror();
        throw std::runtime_error(std::string("plug-in lacks ") + name + ": " +
                                 (reason != nullptr ? reason : ""));
    }
    slot = reinterpret_cast<Function>(symbol);
}

}  // namespace

PluginLibrary PluginLibrary::open(const std::string& path) {
    PluginLibrary library;
    library.handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library.handle == nullptr) {
        const char* reason = ::dlerror();
        throw std::runtime_error("cannot open " + path + ": " + (reason != nullptr ? reason : ""));
    }
    resolve(library.handle, "createRuntimeAgent", library.createRuntimeAgent);
    resolve(library.handle, "freeRuntimeAgent", library.freeRuntimeAgent);
    resolve(library.handle, "getNumberOfSupportedDeviceTypes",
            library.getNumberOfSupportedDeviceTypes);
    resolve(library.handle, "getSupportedDeviceTypes", library.getSupportedDeviceTypes);
    resolve(library.handle, "getDeviceStatus", library.getDeviceStatus);
    resolve(library.handle, "freeDeviceStatus", library.freeDeviceStatus);
    resolve(library.handle, "deviceCtrl", library.deviceCtrl);
    resolve(library.handle, "cleanupPlugin", library.cleanupPlugin);
    return library;
}

const PluginLibrary& simulatorPlugin() {
    static const PluginLibrary library = PluginLibrary::open(QV_SIM_PLUGIN_PATH);
    return library;
}

}  // namespace reliability
