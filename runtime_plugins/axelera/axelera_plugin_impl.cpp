// The chief source of the Axelera back end: the plug-in's entry points over `Axelera_Runtime`.
#include "axelera_process_lifecycle.h"
#include "axelera_runtime.h"

#include "qv_async_runtime_base.h"
#include "qv_plugin_exports.h"
#include "qv_plugin_thread.h"

#include "qv_error_handling.h"
#include "qv_file_logger.h"
#include "qv_json_helpers.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace {

// Copies `text` into memory from the C library, for the host to release with
// `freeDeviceStatus`.
const char* duplicateForHost(const std::string& text) {
    char* copy = ::strdup(text.c_str());
    if (copy == nullptr) {
        throw std::bad_alloc();
    }
    return copy;
}

// Refuses a null request as the other entry points refuse a null text: before anything else.
void requireRequestText(const char* request) {
    if (request == nullptr) {
        throw std::logic_error("deviceCtrl: the request text is a null pointer");
    }
}

// Refuses a device-type array that is null while records are asked for, as the other entry
// points refuse a null text: before anything else (capacity 0 touches nothing, so null is fine).
void requireDeviceTypeArray(const QV::RuntimeDeviceType* out, uint64_t capacity) {
    if (out == nullptr && capacity != 0) {
        throw std::logic_error("getSupportedDeviceTypes: the array for " +
                               std::to_string(capacity) + " record(s) is a null pointer");
    }
}

// Refuses a release from inside a completion callback: the runtime's destruction waits for every
// plug-in thread, the calling one included, and would never end.
void requireHostThreadForCleanup() {
    if (QV::onPluginThread()) {
        throw std::logic_error(
            "cleanupPlugin called on a plug-in thread (from a completion callback): releasing "
            "the plug-in waits for that thread to end and would never return; call it from a "
            "host thread after the last callback");
    }
}

}  // namespace

namespace QV {

std::shared_ptr<AsyncRuntimeBase> asyncRuntimeInstance(bool release) {
    // The diagnostics singletons are built before the pointer, so that they are destroyed after
    // it: a runtime released at unload still logs its workers' exceptions into a live log.
    static const bool diagnosticsFirst = [] {
        (void)FileLogger::get_FileLogger();
        (void)ErrorHandling::get_error_collection();
        return true;
    }();
    (void)diagnosticsFirst;
    // Released when the plug-in is unloaded or the process exits (axelera_process_lifecycle.h).
    // No lock: creation and release do not overlap other calls (host contract); once the
    // runtime exists, concurrent calls only copy the pointer.
    std::shared_ptr<AsyncRuntimeBase>& instance = AxeleraProcess::runtimeSlot();
    if (release) {
        AxeleraProcess::releaseRuntime();
        return nullptr;
    }
    if (!instance) {
        instance = std::make_shared<Axelera_Runtime>();
    }
    return instance;
}

}  // namespace QV

extern "C" {

QV::RuntimeAgentIf* createRuntimeAgent(const char* modelPath) {
    AxeleraProcess::refuseInheritedRuntime("createRuntimeAgent");
    const std::shared_ptr<QV::AsyncRuntimeBase> runtime = QV::asyncRuntimeInstance(false);
    return runtime->asyncAgentInstanceCreate(std::string(modelPath));
}

void freeRuntimeAgent(QV::RuntimeAgentIf* agent) {
    delete agent;
}

int32_t getNumberOfSupportedDeviceTypes() {
    AxeleraProcess::refuseInheritedRuntime("getNumberOfSupportedDeviceTypes");
    const std::shared_ptr<QV::AsyncRuntimeBase> runtime = QV::asyncRuntimeInstance(false);
    return static_cast<int32_t>(runtime->getSupportedDeviceTypes().size());
}

uint64_t getSupportedDeviceTypes(QV::RuntimeDeviceType* out, uint64_t capacity) {
    requireDeviceTypeArray(out, capacity);
    AxeleraProcess::refuseInheritedRuntime("getSupportedDeviceTypes");
    const std::shared_ptr<QV::AsyncRuntimeBase> runtime = QV::asyncRuntimeInstance(false);
    const QV::AsyncRuntimeBase::RuntimeDeviceTypeVector types = runtime->getSupportedDeviceTypes();
    const uint64_t count = std::min<uint64_t>(capacity, types.size());
    for (uint64_t i = 0; i < count; ++i) {
        out[i].runtimeName = types[i].runtimeName;
        out[i].deviceName = types[i].deviceName;
        out[i].count = types[i].count;
        out[i].flags = types[i].flags | 7u;
    }
    return count;
}

const char* getDeviceStatus(const char* deviceName) {
    AxeleraProcess::refuseInheritedRuntime("getDeviceStatus");
    const std::shared_ptr<QV::AsyncRuntimeBase> runtime = QV::asyncRuntimeInstance(false);
    return duplicateForHost(runtime->getDeviceStatus(std::string(deviceName)).dump());
}

void freeDeviceStatus(const char* text) {
    std::free(const_cast<char*>(text));
}

const char* deviceCtrl(const char* request) {
    requireRequestText(request);
    AxeleraProcess::refuseInheritedRuntime("deviceCtrl");
    const nlohmann::json document = nlohmann::json::parse(request, nullptr, true, false);
    QV::requireJsonNesting(document, "the device-control request");
    const std::shared_ptr<QV::AsyncRuntimeBase> runtime = QV::asyncRuntimeInstance(false);
    return duplicateForHost(runtime->deviceCtrl(document).dump());
}

void cleanupPlugin() {
    // In a forked child the runtime is the parent's: let go of it, waiting for nothing.
    if (AxeleraProcess::runtimeInherited()) {
        AxeleraProcess::abandonInheritedRuntime();
        return;
    }
    requireHostThreadForCleanup();
    QV::asyncRuntimeInstance(true);
}

}  // extern "C"
