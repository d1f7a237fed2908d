#pragma once
/// The records that Axelera's runtime library libaxruntime.so exchanges with its callers,
/// declared here independently of any vendor header, with their layouts pinned. Shared by the
/// plug-in's binding and by the reference host's direct loop; the functions that exchange them are
/// listed in axelera_vendor_functions.h.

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
