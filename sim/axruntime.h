#pragma once
/* C interface of the simulated Metis runtime library libaxruntime.so: the thirteen axr_* entry
 * points and the three records they exchange. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define AXR_STATIC_ASSERT static_assert
extern "C" {
#else
#define AXR_STATIC_ASSERT _Static_assert
#endif

#define AXR_API __attribute__((visibility("default")))

/** Opaque handles; every one is owned by the library. */
typedef struct axrContext axrContext;
typedef struct axrModel axrModel;
typedef struct axrConnection axrConnection;
typedef struct axrModelInstance axrModelInstance;

/** Capacity of the NUL-terminated device name, including the terminator. */
#define AXR_DEVICE_NAME_SIZE 536
/** Capacity of the NUL-terminated SDK version text, including the terminator. */
#define AXR_SDK_VERSION_SIZE 128

/** One card, as axr_list_devices lists it; 1568 bytes. */
typedef struct axrDeviceInfo {
    char name[AXR_DEVICE_NAME_SIZE];
    char sdkVersion[AXR_SDK_VERSION_SIZE];
    uint8_t reserved[1568 - AXR_DEVICE_NAME_SIZE - AXR_SDK_VERSION_SIZE];
} axrDeviceInfo;

AXR_STATIC_ASSERT(sizeof(axrDeviceInfo) == 1568, "device record is 1568 bytes");
AXR_STATIC_ASSERT(offsetof(axrDeviceInfo, name) == 0, "device name at 0");
AXR_STATIC_ASSERT(offsetof(axrDeviceInfo, sdkVersion) == 536, "SDK version text at 536");

/** Element kinds of axrTensorInfo.kind. */
#define AXR_KIND_UNSIGNED 0
#define AXR_KIND_SIGNED 1
#define AXR_KIND_FLOAT 2

/** Description of one model tensor, returned by value. The 88 bytes of fields are followed by a
 * reserved tail, always zero, so that the record is 128 bytes; callers declare the same 128-byte
 * record, because a by-value return is only compatible between records of one size. */
typedef struct axrTensorInfo {
    uint64_t dims[8];
    uint64_t ndims;
    uint64_t bits;
    uint64_t kind;
    uint64_t reserved[5];
} axrTensorInfo;

AXR_STATIC_ASSERT(sizeof(axrTensorInfo) == 128, "tensor description is 128 bytes");
AXR_STATIC_ASSERT(offsetof(axrTensorInfo, dims) == 0, "dimension sizes at 0");
AXR_STATIC_ASSERT(offsetof(axrTensorInfo, ndims) == 64, "number of dimensions at 64");
AXR_STATIC_ASSERT(offsetof(axrTensorInfo, bits) == 72, "element width at 72");
AXR_STATIC_ASSERT(offsetof(axrTensorInfo, kind) == 80, "element kind at 80");
AXR_STATIC_ASSERT(offsetof(axrTensorInfo, reserved) == 88, "reserved tail at 88");

/** One tensor buffer handed to axr_run_model_instance; 32 bytes. bufferType 0 means host memory
 * at data; the simulator accepts only 0 and requires the reserved words to be zero. */
typedef struct axrArgument {
    void* data;
    int32_t bufferType;
    /* bytes 12-15 are alignment padding */
    uint64_t reserved[2];
} axrArgument;

AXR_STATIC_ASSERT(sizeof(void*) == 8, "64-bit targets only");
AXR_STATIC_ASSERT(sizeof(axrArgument) == 32, "argument record is 32 bytes");
AXR_STATIC_ASSERT(offsetof(axrArgument, data) == 0, "data address at 0");
AXR_STATIC_ASSERT(offsetof(axrArgument, bufferType) == 8, "buffer type at 8");
AXR_STATIC_ASSERT(offsetof(axrArgument, reserved) == 16, "reserved words at 16");

/** Statuses of axr_run_model_instance; an injected fault may give any other non-zero value. */
#define AXR_STATUS_OK 0
#define AXR_STATUS_INVALID_HANDLE 1
#define AXR_STATUS_INVALID_ARGUMENT 2
#define AXR_STATUS_DEVICE_FAULT 3

/** Creates a context, reading the simulator configuration named by AXSIM_CONFIG; never null
 * (a configuration fault gives a context without cards and sets its last error). */
AXR_API axrContext* axr_create_context(void);

/** Stores the address of the context's card array in *devices and returns the card count; the
 * array lives until the context is destroyed. */
AXR_API uint64_t axr_list_devices(axrContext* context, axrDeviceInfo** devices);

/** Loads a model file into the context; null on failure (see axr_last_error_string). */
AXR_API axrModel* axr_load_model(axrContext* context, const char* path);

/** Connects to one card of the context's own card array; null on failure. numSubDevices must be
 * 1 and properties null. */
AXR_API axrConnection* axr_device_connect(axrContext* context, axrDeviceInfo* device,
                                          uint64_t numSubDevices, void* properties);

/** Places a model on the connected core; null on failure. properties must be null. */
AXR_API axrModelInstance* axr_load_model_instance(axrConnection* connection, axrModel* model,
                                                  void* properties);

/** Number of model inputs; 0 for an invalid handle. */
AXR_API uint64_t axr_num_model_inputs(axrModel* model);

/** Description of input index; all zero for an invalid handle or index. */
AXR_API axrTensorInfo axr_get_model_input(axrModel* model, uint64_t index);

/** Number of model outputs; 0 for an invalid handle. */
AXR_API uint64_t axr_num_model_outputs(axrModel* model);

/** Description of output index; all zero for an invalid handle or index. */
AXR_API axrTensorInfo axr_get_model_output(axrModel* model, uint64_t index);

/** Runs the instance once, blocking for the model's device time; 0 on success, otherwise the
 * failure status with the text in the instance's context. Runs on one instance never overlap. */
AXR_API int32_t axr_run_model_instance(axrModelInstance* instance, axrArgument* inputs,
                                       uint64_t numInputs, axrArgument* outputs,
                                       uint64_t numOutputs);

/** The context's last error text, never null; valid until this thread calls it again. */
AXR_API const char* axr_last_error_string(axrContext* context);

/** The context the instance was made under; null for an invalid handle. */
AXR_API axrContext* axr_get_context(axrModelInstance* instance);

/** Releases a context (with everything made under it), a model, a connection or an instance;
 * 0 on success or for null, non-zero for an unknown handle. */
AXR_API int32_t axr_destroy(void* object);

#ifdef __cplusplus
}
#endif
