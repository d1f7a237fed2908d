#pragma once
/// Loading a Quorvex plug-in file into a host: its eight C entry points resolved with dlopen, and
/// owners for what the host receives from it (agents, texts, the loaded plug-in itself).
///
/// This is the pattern a host copies. The rules it encodes:
/// - Host and plug-in share C++ object types across the boundary (agents with virtual
///   operations, standard strings in `RuntimeDeviceType`, tensors, exceptions), so the host is
///   built against the same framework headers and the same standard library as the plug-in.
/// - Failures leave the entry points as C++ exceptions (`QV::QVException`, the JSON library's,
///   the standard library's); every call below lets them through to the caller.
/// - Agents are released with the plug-in's `freeRuntimeAgent`, texts with its
///   `freeDeviceStatus`, and `cleanupPlugin` comes last, after every agent is gone: the owners
///   below share the loaded plug-in, so the last one to go calls `cleanupPlugin`.
/// - An agent is freed only after the last callback of its frames has arrived: `cleanupPlugin`
///   drops frames still queued without calling back.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace QV {
class RuntimeAgentIf;
struct RuntimeDeviceType;
}  // namespace QV

namespace QV::Host {

/// The C entry points of a plug-in, by their exported names.
struct PluginEntryPoints {
    RuntimeAgentIf* (*createRuntimeAgent)(const char* modelPath) = nullptr;
    void (*freeRuntimeAgent)(RuntimeAgentIf* agent) = nullptr;
    int32_t (*getNumberOfSupportedDeviceTypes)() = nullptr;
    uint64_t (*getSupportedDeviceTypes)(RuntimeDeviceType* out, uint64_t capacity) = nullptr;
    const char* (*getDeviceStatus)(const char* deviceName) = nullptr;
    void (*freeDeviceStatus)(const char* text) = nullptr;
    const char* (*deviceCtrl)(const char* request) = nullptr;
    void (*cleanupPlugin)() = nullptr;
};

/// A plug-in file that cannot be loaded or lacks an entry point.
class PluginLoadError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class LoadedPlugin;

/// A text the plug-in allocated (a status document or a device-control answer), released with
/// the plug-in's `freeDeviceStatus` when this owner goes. Move-only.
class PluginText {
  public:
    PluginText(std::shared_ptr<const LoadedPlugin> plugin, const char* text);
    PluginText(PluginText&& other) noexcept;
    PluginText& operator=(PluginText&& other) noexcept;
    PluginText(const PluginText&) = delete;
    PluginText& operator=(const PluginText&) = delete;
    /// Releases the text through the plug-in.
    ~PluginText();

    /// The NUL-terminated text; valid while this owner holds it.
    const char* c_str() const { return text; }
    std::string_view view() const { return text == nullptr ? std::string_view() : text; }

  private:
    std::shared_ptr<const LoadedPlugin> plugin;
    const char* text = nullptr;
};

/// Releases an agent through the `freeRuntimeAgent` of the plug-in that made it, and keeps that
/// plug-in from being cleaned up until then.
struct AgentDeleter {
    std::shared_ptr<const LoadedPlugin> plugin;
    /// Frees the agent, then gives up the plug-in (so `AgentPtr::reset` alone lets the plug-in's
    /// cleanup run).
    void operator()(RuntimeAgentIf* agent) noexcept;
};

/// An agent owned by the host.
using AgentPtr = std::unique_ptr<RuntimeAgentIf, AgentDeleter>;

/// A plug-in file loaded into this process, with its entry points resolved.
///
/// The file stays mapped until the process ends (`RTLD_NODELETE`): output containers carry a
/// deleter whose virtual table lives in the plug-in, and its threads and thread-local objects may
/// outlive any point the host could choose to unload it.
class PluginLibrary {
  public:
    /// Opens the file at `path` and resolves the eight entry points. Throws `PluginLoadError`
    /// "cannot load plug-in <path>: <reason>" or "plug-in <path> does not export <name>".
    explicit PluginLibrary(const std::string& path);

    /// Gives up this handle; `cleanupPlugin` runs when the last agent and text are gone too.
    ~PluginLibrary();
    PluginLibrary(PluginLibrary&&) noexcept = default;
    PluginLibrary& operator=(PluginLibrary&&) noexcept = default;

    /// The path the plug-in was loaded from.
    const std::string& path() const;

    /// The raw entry points, for calls the owners below do not cover.
    const PluginEntryPoints& entryPoints() const;

    /// A new agent for the model at `modelPath`. The first call into a plug-in creates its
    /// runtime (device discovery, one thread per device unit), so it may take longer. Throws what
    /// the plug-in throws, or `std::runtime_error` when it returns no agent.
    AgentPtr createAgent(const std::string& modelPath) const;

    /// Number of device types the plug-in serves. Throws what the plug-in throws.
    int32_t deviceTypeCount() const;

    /// The device types the plug-in serves, as it hands them out (flag bits 0 to 2 set). Throws
    /// what the plug-in throws.
    std::vector<RuntimeDeviceType> deviceTypes() const;

    /// The status document (JSON text) of the device type named `deviceName`. Throws what the
    /// plug-in throws (`QVException` for an unknown name).
    PluginText deviceStatus(const std::string& deviceName) const;

    /// The answer (JSON text) to the device-control request `request` (JSON text). Throws what
    /// the plug-in throws (the JSON library's parse error for a request that is not JSON).
    PluginText deviceControl(const std::string& request) const;

    /// Calls `cleanupPlugin` now, letting its exceptions through; the plug-in's runtime is then
    /// released (devices closed, worker threads ended). Only when no agent of this plug-in is
    /// alive. The next call into the plug-in creates a new runtime.
    void cleanup() const;

  private:
    std::shared_ptr<const LoadedPlugin> plugin;
};

}  // namespace QV::Host
