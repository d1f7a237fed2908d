// The binding of Axelera's runtime library: `LibLoader::load`, which binds the functions of
// `AXR_FUNCTIONS` by name, and the process-wide `AX_lib`.
#include "axelera_runtime_library.h"
#include "axelera_error_text.h"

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
#define AXR_CLEAR_POINTER(name, returnType, parameters) name = nullptr;
    AXR_FUNCTIONS(AXR_CLEAR_POINTER)
#undef AXR_CLEAR_POINTER

    // Short-circuiting leaves every name after the first failure unresolved.
    SymbolFailure failure;
#define AXR_RESOLVE_POINTER(name, returnType, parameters) &&resolve(opened, #name, name, failure)
    const bool complete = true AXR_FUNCTIONS(AXR_RESOLVE_POINTER);
#undef AXR_RESOLVE_POINTER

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
