/// Fuzz target: the exported `deviceCtrl` of the simulator plug-in, loaded with `dlopen` as a
/// host loads it, on fuzzed request texts. A text that is not exactly one JSON document must leave
/// as the JSON library's exception (a parse error, or out_of_range for a number too large) with
/// nothing allocated; one nested beyond the limit must be refused with the plug-in's report; any
/// other must be answered "null" (a text the host releases with `freeDeviceStatus`). The plug-in is
/// a build of its own with coverage instrumentation and the sanitizers.

#include "qv_fuzz_entries.h"
#include "qv_fuzz_support.h"
#include "qv_json_helpers.h"

#include <dlfcn.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>

namespace QVFuzz {

namespace {

using DeviceCtrlFunction = const char* (*)(const char*);
using FreeTextFunction = void (*)(const char*);

struct Plugin {
    DeviceCtrlFunction deviceCtrl = nullptr;
    FreeTextFunction freeDeviceStatus = nullptr;
};

// Opened once and kept for the life of the process, as a host keeps it.
const Plugin& plugin() {
    static const Plugin loaded = [] {
        void* handle = ::dlopen(QV_FUZZ_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        const char* reason = handle == nullptr ? ::dlerror() : nullptr;
        check(handle != nullptr, "cannot open the plug-in", reason != nullptr ? reason : "");
        Plugin resolved;
        resolved.deviceCtrl = reinterpret_cast<DeviceCtrlFunction>(::dlsym(handle, "deviceCtrl"));
        resolved.freeDeviceStatus =
            reinterpret_cast<FreeTextFunction>(::dlsym(handle, "freeDeviceStatus"));
        check(resolved.deviceCtrl != nullptr && resolved.freeDeviceStatus != nullptr,
              "the plug-in does not export deviceCtrl and freeDeviceStatus");
        return resolved;
    }();
    return loaded;
}

}  // namespace

int deviceCtrlEntry(const uint8_t* data, size_t size) {
    // The host passes a NUL-terminated text: it ends at the first NUL of the input.
    std::string request(reinterpret_cast<const char*>(data), size);
    request.resize(std::strlen(request.c_str()));
    const bool document = nlohmann::json::accept(request, false);
    const bool tooDeep = document && textNesting(request) > QV::kMaxJsonNesting;

    const char* answer = nullptr;
    try {
        answer = plugin().deviceCtrl(request.c_str());
    } catch (const nlohmann::json::exception& error) {
        // Mostly parse_error; a number too large for a double is the library's out_of_range.
        check(!document, "deviceCtrl refused one JSON document", error.what());
        return 0;
    } catch (const std::exception& error) {
        // The plug-in's own report (its type lives in the plug-in); only for nesting too deep.
        check(tooDeep, "deviceCtrl reported a request within the nesting limit", error.what());
        check(std::strstr(error.what(),
                          "\nJSON document too deeply nested: arrays and objects in "
                          "the device-control request go more than ") != nullptr,
              "deviceCtrl refused a deep request with another report", error.what());
        return 0;
    }
    check(document, "deviceCtrl answered a text that is not one JSON document", request);
    check(!tooDeep, "deviceCtrl answered a request nested beyond the limit");
    check(answer != nullptr && std::strcmp(answer, "null") == 0, "deviceCtrl answer is not null",
          answer != nullptr ? answer : "(no text)");
    plugin().freeDeviceStatus(answer);
    return 0;
}

}  // namespace QVFuzz
