// The chief source of the Axelera back end: the plug-in's entry points over `Axelera_Runtime`.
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
    // Destroyed when the plug-in is unloaded or the process exits, releasing whatever runtime
    // still exists. No lock: creation and release do not overlap other calls (host contract);
    // once the runtime exists, concurrent calls only copy the pointer.
    static std::shared_ptr<AsyncRuntimeBase> instance;
    if (release) {
        instance.reset();
        return instance;
    }
    if (!instance) {
        instance = std::make_shared<Axelera_Runtime>();
    }
    return instance;
}

}  // namespace QV

extern "C" {

QV::RuntimeAgentIf* createRuntimeAgent(const char* modelPath) {
    const std::shared_ptr<QV::AsyncRuntimeBase> runtime = QV::asyncRuntimeInstance(false);
    return runtime->asyncAgentInstanceCreate(std::string(modelPath));
}

void freeRuntimeAgent(QV::RuntimeAgentIf* agent) {
    delete agent;
}

int32_t getNumberOfSupportedDeviceTypes() {
    const std::shared_ptr<QV::AsyncRuntimeBase> runtime = QV::asyncRuntimeInstance(false);
    return static_cast<int32_t>(runtime->getSupportedDeviceTypes().size());
}

uint64_t getSupportedDeviceTypes(QV::RuntimeDeviceType* out, uint64_t capacity) {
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
    const std::shared_ptr<QV::AsyncRuntimeBase> runtime = QV::asyncRuntimeInstance(false);
    return duplicateForHost(runtime->getDeviceStatus(std::string(deviceName)).dump());
}

void freeDeviceStatus(const char* text) {
    std::free(const_cast<char*>(text));
}

const char* deviceCtrl(const char* request) {
    requireRequestText(request);
    const nlohmann::json document = nlohmann::json::parse(request, nullptr, true, false);
    QV::requireJsonNesting(document, "the device-control request");
    const std::shared_ptr<QV::AsyncRuntimeBase> runtime = QV::asyncRuntimeInstance(false);
    return duplicateForHost(runtime->deviceCtrl(document).dump());
}

void cleanupPlugin() {
    requireHostThreadForCleanup();
    QV::asyncRuntimeInstance(true);
}

}  // extern "C"
