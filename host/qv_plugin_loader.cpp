#include "qv_plugin_loader.h"

#include "qv_async_runtime_base.h"
#include "qv_plugin_exports.h"

#include <dlfcn.h>

#include <algorithm>
#include <type_traits>
#include <utility>

namespace QV::Host {

// The table's pointer types are those of the plug-in's own declarations.
static_assert(std::is_same_v<decltype(&::createRuntimeAgent),
                             decltype(PluginEntryPoints::createRuntimeAgent)>);
static_assert(
    std::is_same_v<decltype(&::freeRuntimeAgent), decltype(PluginEntryPoints::freeRuntimeAgent)>);
static_assert(std::is_same_v<decltype(&::getNumberOfSupportedDeviceTypes),
                             decltype(PluginEntryPoints::getNumberOfSupportedDeviceTypes)>);
static_assert(std::is_same_v<decltype(&::getSupportedDeviceTypes),
                             decltype(PluginEntryPoints::getSupportedDeviceTypes)>);
static_assert(
    std::is_same_v<decltype(&::getDeviceStatus), decltype(PluginEntryPoints::getDeviceStatus)>);
static_assert(
    std::is_same_v<decltype(&::freeDeviceStatus), decltype(PluginEntryPoints::freeDeviceStatus)>);
static_assert(std::is_same_v<decltype(&::deviceCtrl), decltype(PluginEntryPoints::deviceCtrl)>);
static_assert(
    std::is_same_v<decltype(&::cleanupPlugin), decltype(PluginEntryPoints::cleanupPlugin)>);

/// The loaded file and its entry points, shared by the library handle, the agents and the texts.
/// Its destructor runs when the last of them is gone and is the one place `cleanupPlugin` is
/// called implicitly.
class LoadedPlugin {
  public:
    explicit LoadedPlugin(std::string filePath) : path(std::move(filePath)) {
        // RTLD_LOCAL keeps the plug-in's symbols out of the global namespace so that two
        // plug-ins built from the same sources (the device and the simulator variant) do not
        // bind to each other's process-wide objects.
        handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (handle == nullptr) {
            const char* reason = ::dlerror();
            throw PluginLoadError("cannot load plug-in " + path + ": " +
                                  (reason != nullptr ? reason : "unknown reason"));
        }
        try {
            resolve(entryPoints.createRuntimeAgent, "createRuntimeAgent");
            resolve(entryPoints.freeRuntimeAgent, "freeRuntimeAgent");
            resolve(entryPoints.getNumberOfSupportedDeviceTypes, "getNumberOfSupportedDeviceTypes");
            resolve(entryPoints.getSupportedDeviceTypes, "getSupportedDeviceTypes");
            resolve(entryPoints.getDeviceStatus, "getDeviceStatus");
            resolve(entryPoints.freeDeviceStatus, "freeDeviceStatus");
            resolve(entryPoints.deviceCtrl, "deviceCtrl");
            resolve(entryPoints.cleanupPlugin, "cleanupPlugin");
        } catch (...) {
            ::dlclose(handle);
            throw;
        }
    }

    LoadedPlugin(const LoadedPlugin&) = delete;
    LoadedPlugin& operator=(const LoadedPlugin&) = delete;

    ~LoadedPlugin() {
        // A destructor cannot report; a failure here has been logged by the plug-in itself
        // (worker exceptions go to its log file), and `PluginLibrary::cleanup` lets a host that
        // cares see the exception.
        try {
            entryPoints.cleanupPlugin();
        } catch (...) {
        }
        ::dlclose(handle);
    }

    std::string path;
    void* handle = nullptr;
    PluginEntryPoints entryPoints;

  private:
    template <typename Function>
    void resolve(Function& function, const char* name) {
        ::dlerror();
        void* symbol = ::dlsym(handle, name);
        if (symbol == nullptr) {
            throw PluginLoadError("plug-in " + path + " does not export " + name);
        }
        // POSIX guarantees that a data pointer from dlsym converts to a function pointer.
        function = reinterpret_cast<Function>(symbol);
    }
};

PluginText::PluginText(std::shared_ptr<const LoadedPlugin> owner, const char* ownedText)
    : plugin(std::move(owner)), text(ownedText) {}

PluginText::PluginText(PluginText&& other) noexcept
    : plugin(std::move(other.plugin)), text(std::exchange(other.text, nullptr)) {}

PluginText& PluginText::operator=(PluginText&& other) noexcept {
    if (this != &other) {
        if (text != nullptr) {
            plugin->entryPoints.freeDeviceStatus(text);
        }
        plugin = std::move(other.plugin);
        text = std::exchange(other.text, nullptr);
    }
    return *this;
}

PluginText::~PluginText() {
    if (text != nullptr) {
        plugin->entryPoints.freeDeviceStatus(text);
    }
}

void AgentDeleter::operator()(RuntimeAgentIf* agent) noexcept {
    if (agent != nullptr) {
        plugin->entryPoints.freeRuntimeAgent(agent);
    }
    plugin.reset();
}

PluginLibrary::PluginLibrary(const std::string& path)
    : plugin(std::make_shared<const LoadedPlugin>(path)) {}

PluginLibrary::~PluginLibrary() = default;

const std::string& PluginLibrary::path() const {
    return plugin->path;
}

const PluginEntryPoints& PluginLibrary::entryPoints() const {
    return plugin->entryPoints;
}

AgentPtr PluginLibrary::createAgent(const std::string& modelPath) const {
    AgentPtr agent(plugin->entryPoints.createRuntimeAgent(modelPath.c_str()), AgentDeleter{plugin});
    if (!agent) {
        throw std::runtime_error("plug-in " + plugin->path + " made no agent for " + modelPath);
    }
    return agent;
}

int32_t PluginLibrary::deviceTypeCount() const {
    return plugin->entryPoints.getNumberOfSupportedDeviceTypes();
}

std::vector<RuntimeDeviceType> PluginLibrary::deviceTypes() const {
    const int32_t count = plugin->entryPoints.getNumberOfSupportedDeviceTypes();
    // The plug-in assigns into constructed records, so the array is built first.
    std::vector<RuntimeDeviceType> types(count > 0 ? static_cast<size_t>(count) : 0);
    const uint64_t written =
        plugin->entryPoints.getSupportedDeviceTypes(types.data(), types.size());
    types.resize(static_cast<size_t>(std::min<uint64_t>(written, types.size())));
    return types;
}

PluginText PluginLibrary::deviceStatus(const std::string& deviceName) const {
    const char* text = plugin->entryPoints.getDeviceStatus(deviceName.c_str());
    if (text == nullptr) {
        throw std::runtime_error("plug-in " + plugin->path + " gave no status for " + deviceName);
    }
    return PluginText(plugin, text);
}

PluginText PluginLibrary::deviceControl(const std::string& request) const {
    const char* text = plugin->entryPoints.deviceCtrl(request.c_str());
    if (text == nullptr) {
        throw std::runtime_error("plug-in " + plugin->path + " gave no device-control answer");
    }
    return PluginText(plugin, text);
}

void PluginLibrary::cleanup() const {
    plugin->entryPoints.cleanupPlugin();
}

}  // namespace QV::Host
