#pragma once
/// The binding of Axelera's runtime library libaxruntime.so: `LibLoader` with its thirteen
/// function pointers, and the process-wide `AX_lib`.

#include "axelera_vendor_records.h"
#include "qv_export.h"

#include <cstddef>
#include <cstdint>

/// The thirteen library functions, in table order, followed by the library handle; nothing else,
/// so the object is exactly fourteen pointers. Written only by `load` during device discovery,
/// before any device handler thread exists, and only read afterwards.
class LibLoader {
  public:
    axrContext* (*axr_create_context)() = nullptr;
    uint64_t (*axr_list_devices)(axrContext* context, axrDeviceInfo** devices) = nullptr;
    axrModel* (*axr_load_model)(axrContext* context, const char* path) = nullptr;
    axrConnection* (*axr_device_connect)(axrContext* context, axrDeviceInfo* device,
                                         uint64_t numSubDevices, void* properties) = nullptr;
    axrModelInstance* (*axr_load_model_instance)(axrConnection* connection, axrModel* model,
                                                 void* properties) = nullptr;
    uint64_t (*axr_num_model_inputs)(axrModel* model) = nullptr;
    axrTensorInfo (*axr_get_model_input)(axrModel* model, uint64_t index) = nullptr;
    uint64_t (*axr_num_model_outputs)(axrModel* model) = nullptr;
    axrTensorInfo (*axr_get_model_output)(axrModel* model, uint64_t index) = nullptr;
    int32_t (*axr_run_model_instance)(axrModelInstance* instance, axrArgument* inputs,
                                      uint64_t numInputs, axrArgument* outputs,
                                      uint64_t numOutputs) = nullptr;
    const char* (*axr_last_error_string)(axrContext* context) = nullptr;
    axrContext* (*axr_get_context)(axrModelInstance* instance) = nullptr;
    int32_t (*axr_destroy)(void* object) = nullptr;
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

static_assert(sizeof(LibLoader) == 14 * sizeof(void*), "thirteen functions and the handle");
static_assert(offsetof(LibLoader, handle) == 13 * sizeof(void*), "the handle follows the table");

/// The process-wide binding, all null until loaded; exported for the host.
extern QV_EXPORT LibLoader AX_lib;
