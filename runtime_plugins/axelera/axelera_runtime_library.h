#pragma once
/// The binding of Axelera's runtime library libaxruntime.so: `LibLoader` with its thirteen
/// function pointers, and the process-wide `AX_lib` (both defined in axelera_runtime_library.cpp).

#include "axelera_process_lifecycle.h"
#include "axelera_vendor_functions.h"
#include "axelera_vendor_records.h"
#include "qv_export.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

/// The thirteen library functions of `AXR_FUNCTIONS`, in table order, followed by the library
/// handle; nothing else, so the object is exactly fourteen pointers. Written only by `load` during
/// device discovery, before any device handler thread exists, and only read afterwards.
class LibLoader {
  public:
    AXR_FUNCTIONS(AXR_FUNCTION_POINTER_MEMBER)
    void* handle = nullptr;

    /// All pointers and the handle null; a constant initialisation, so `AX_lib` is null before
    /// any code of the plug-in runs.
    constexpr LibLoader() = default;
    LibLoader(const LibLoader&) = delete;
    LibLoader& operator=(const LibLoader&) = delete;

    /// Opens the library at `path` (lazy binding) and binds the thirteen functions in table
    /// order. Raises `QVException` (`Error`, `ErrOperationFailed`) when the library cannot be
    /// opened, leaving the binding as it was, or at the first name that does not resolve, leaving
    /// the earlier pointers set, the later ones null and the library open. A library bound
    /// before is closed once the new one is open, so reloading keeps one reference.
    void load(const char* path);

    /// Closes the library once if it is open.
    ~LibLoader();
};

static_assert(sizeof(LibLoader) == (kAxrFunctionCount + 1) * sizeof(void*),
              "thirteen functions and the handle");
static_assert(offsetof(LibLoader, handle) == kAxrFunctionCount * sizeof(void*),
              "the handle follows the table");

/// The process-wide binding, all null until loaded; exported for the host.
extern QV_EXPORT LibLoader AX_lib;

/// The index of each library function, in `AXR_FUNCTIONS` order.
enum class AxrFunction : uint32_t {
#define AXR_FUNCTION_ENUMERATOR(name, returnType, parameters) name,
    AXR_FUNCTIONS(AXR_FUNCTION_ENUMERATOR)
#undef AXR_FUNCTION_ENUMERATOR
};

/// Calls the bound library function `bound` (the one with index `function`): the one way the
/// back end calls into the library, so that the runtime's release at exit is placed after
/// whatever the library registers on its first calls. Use `AXR_CALL`.
template <class Result, class... Parameters>
Result axrCall(AxrFunction function, Result (*bound)(Parameters...),
               std::type_identity_t<Parameters>... arguments) {
    Result result = bound(arguments...);
    AxeleraProcess::vendorFunctionReturned(static_cast<uint32_t>(function));
    return result;
}

/// Calls the library function `name` of `AX_lib` with the arguments that follow, through
/// `axrCall`.
#define AXR_CALL(name, ...) axrCall(AxrFunction::name, AX_lib.name __VA_OPT__(, ) __VA_ARGS__)
