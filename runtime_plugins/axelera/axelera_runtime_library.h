#pragma once
/// The binding of Axelera's runtime library libaxruntime.so: the records it exchanges, declared
/// here independently of any vendor header, and `LibLoader` with its thirteen function pointers.

#include "qv_export.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

/// Opaque handles owned by the library.
struct axrContext;
struct axrModel;
struct axrConnection;
struct axrModelInstance;

/// One card of `axr_list_devices`' array: a NUL-terminated device name at 0 and the SDK version
/// text at 536. Nothing else of the record is read.
struct axrDeviceInfo {
    char name[536];
    char sdkVersion[1568 - 536];
};

static_assert(sizeof(axrDeviceInfo) == 1568, "device records are 1568 bytes apart");
static_assert(offsetof(axrDeviceInfo, name) == 0);
static_assert(offsetof(axrDeviceInfo, sdkVersion) == 536);

/// The device name of `device`, never reading past the name field.
inline std::string ax_device_name(const axrDeviceInfo& device) {
    return std::string(device.name, ::strnlen(device.name, sizeof device.name));
}

/// The SDK version text of `device`, never reading past the record.
inline std::string ax_device_sdk_version(const axrDeviceInfo& device) {
    return std::string(device.sdkVersion, ::strnlen(device.sdkVersion, sizeof device.sdkVersion));
}

/// Description of one model tensor, returned by value by `axr_get_model_input` and
/// `axr_get_model_output`. The 88 bytes read are followed by a reserved tail that makes the
/// record 128 bytes, as the simulator declares it too: a record this large is returned through
/// storage the caller provides, which the library fills with its whole record, so the tail keeps
/// a vendor record longer than the 88 bytes (up to 128) from writing past that storage.
struct axrTensorInfo {
    uint64_t dims[8];  ///< dimension sizes; the first `ndims` are in use
    uint64_t ndims;
    uint64_t bits;  ///< element width
    uint64_t kind;  ///< 0 unsigned, 1 signed, 2 float
    uint64_t reserved[5];
};

static_assert(sizeof(axrTensorInfo) == 128);
static_assert(offsetof(axrTensorInfo, dims) == 0);
static_assert(offsetof(axrTensorInfo, ndims) == 64);
static_assert(offsetof(axrTensorInfo, bits) == 72);
static_assert(offsetof(axrTensorInfo, kind) == 80);

/// One tensor buffer given to `axr_run_model_instance`; everything but `data` is written 0
/// (value-initialise it).
struct axrArgument {
    void* data;
    int32_t bufferType;
    // bytes 12-15 are alignment padding
    uint64_t reserved[2];
};

static_assert(sizeof(axrArgument) == 32);
static_assert(offsetof(axrArgument, data) == 0);
static_assert(offsetof(axrArgument, bufferType) == 8);
static_assert(offsetof(axrArgument, reserved) == 16);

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
