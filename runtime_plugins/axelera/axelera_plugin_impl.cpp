// The chief source of the Axelera back end: the plug-in's entry points over `Axelera_Runtime`
// and the binding of Axelera's runtime library.
#include "axelera_runtime_library.h"
#include "axelera_error_text.h"

#include "axelera_runtime.h"

#include "qv_plugin_exports_impl.h"

#include "qv_error_handling.h"

#include <dlfcn.h>

#include <string>

constinit LibLoader AX_lib;

namespace {

// Why the last `resolve` failed: the name and the loader's text.
struct SymbolFailure {
    const char* name = nullptr;
    std::string reason;
};

template <class Function>
bool resolve(void* library, const char* name, Function& slot, SymbolFailure& failure) {
    ::dlerror();  // a stale text would be taken for this lookup's
    void* symbol = ::dlsym(library, name);
    if (symbol == nullptr) {
        const char* reason = ::dlerror();
        failure.name = name;
        failure.reason = reason != nullptr ? reason : "";
        return false;
    }
    slot = reinterpret_cast<Function>(symbol);
    return true;
}

}  // namespace

void LibLoader::load(const char* path) {
    void* opened = ::dlopen(path, RTLD_LAZY);
    if (opened == nullptr) {
        // The host's process must survive a missing library: report, and leave the binding as it
        // was, so runtime creation fails and the next export call tries again.
        const char* reason = ::dlerror();
        QV_ERROR_ADD(
            QV::ErrorType::Error, QV::QVErrorID::ErrOperationFailed,
            kAxeleraErrorPrefix + "Failed to load library: " + (reason != nullptr ? reason : ""));
    }
    void* previous = handle;
    handle = opened;

    // Every pointer is bound afresh, so the table never mixes two libraries.
    axr_create_context = nullptr;
    axr_list_devices = nullptr;
    axr_load_model = nullptr;
    axr_device_connect = nullptr;
    axr_load_model_instance = nullptr;
    axr_num_model_inputs = nullptr;
    axr_get_model_input = nullptr;
    axr_num_model_outputs = nullptr;
    axr_get_model_output = nullptr;
    axr_run_model_instance = nullptr;
    axr_last_error_string = nullptr;
    axr_get_context = nullptr;
    axr_destroy = nullptr;

    // Short-circuiting leaves every name after the first failure unresolved.
    SymbolFailure failure;
    const bool complete =
        resolve(opened, "axr_create_context", axr_create_context, failure) &&
        resolve(opened, "axr_list_devices", axr_list_devices, failure) &&
        resolve(opened, "axr_load_model", axr_load_model, failure) &&
        resolve(opened, "axr_device_connect", axr_device_connect, failure) &&
        resolve(opened, "axr_load_model_instance", axr_load_model_instance, failure) &&
        resolve(opened, "axr_num_model_inputs", axr_num_model_inputs, failure) &&
        resolve(opened, "axr_get_model_input", axr_get_model_input, failure) &&
        resolve(opened, "axr_num_model_outputs", axr_num_model_outputs, failure) &&
        resolve(opened, "axr_get_model_output", axr_get_model_output, failure) &&
        resolve(opened, "axr_run_model_instance", axr_run_model_instance, failure) &&
        resolve(opened, "axr_last_error_string", axr_last_error_string, failure) &&
        resolve(opened, "axr_get_context", axr_get_context, failure) &&
        resolve(opened, "axr_destroy", axr_destroy, failure);

    // No pointer refers to the earlier library any more. Closing it keeps one reference in all:
    // reopening the same file only raised its count, and another file's would otherwise stay
    // mapped for the life of the process.
    if (previous != nullptr) {
        ::dlclose(previous);
    }
    if (!complete) {
        QV_ERROR_ADD(QV::ErrorType::Error, QV::QVErrorID::ErrOperationFailed,
                     kAxeleraErrorPrefix + "Failed to load symbol: " + failure.name + " \u2014 " +
                         failure.reason);
    }
}

LibLoader::~LibLoader() {
    if (handle != nullptr) {
        ::dlclose(handle);
        handle = nullptr;
    }
}

QV_DEFINE_PLUGIN_EXPORTS(Axelera_Runtime)
