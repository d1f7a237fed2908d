#pragma once
/// The thirteen functions of Axelera's runtime library libaxruntime.so that this system calls,
/// listed once with their names and signatures; the plug-in's binding, the reference host's
/// direct loop, the tests and the check against the simulator's declarations are built from it.

#include <array>
#include <cstddef>

/// Calls `X(name, returnType, (parameters))` once per function, in table order (the order of
/// `LibLoader`'s pointers and of the binding's lookups). The signatures name the records and
/// handles (`axrContext`, `axrDeviceInfo`, `axrTensorInfo`, `axrArgument`, ...) and `uint64_t`,
/// `int32_t` without declaring them: they resolve where the list is expanded, to the plug-in's
/// own records (axelera_vendor_records.h) or, in the check against the simulator, to its header.
// clang-format off
#define AXR_FUNCTIONS(X)                                                                          \
    X(axr_create_context, axrContext*, ())                                                        \
    X(axr_list_devices, uint64_t, (axrContext* context, axrDeviceInfo** devices))                 \
    X(axr_load_model, axrModel*, (axrContext* context, const char* path))                         \
    X(axr_device_connect, axrConnection*,                                                         \
      (axrContext* context, axrDeviceInfo* device, uint64_t numSubDevices, void* properties))     \
    X(axr_load_model_instance, axrModelInstance*,                                                 \
      (axrConnection* connection, axrModel* model, void* properties))                             \
    X(axr_num_model_inputs, uint64_t, (axrModel* model))                                          \
    X(axr_get_model_input, axrTensorInfo, (axrModel* model, uint64_t index))                      \
    X(axr_num_model_outputs, uint64_t, (axrModel* model))                                         \
    X(axr_get_model_output, axrTensorInfo, (axrModel* model, uint64_t index))                     \
    X(axr_run_model_instance, int32_t,                                                            \
      (axrModelInstance* instance, axrArgument* inputs, uint64_t numInputs, axrArgument* outputs, \
       uint64_t numOutputs))                                                                      \
    X(axr_last_error_string, const char*, (axrContext* context))                                  \
    X(axr_get_context, axrContext*, (axrModelInstance* instance))                                 \
    X(axr_destroy, int32_t, (void* object))
// clang-format on

/// An `AXR_FUNCTIONS` entry as a null function-pointer member named after the function, for a
/// table such as `LibLoader`.
#define AXR_FUNCTION_POINTER_MEMBER(name, returnType, parameters) \
    returnType(*name) parameters = nullptr;

#define AXR_FUNCTION_NAME(name, returnType, parameters) #name,
/// The functions' names, in table order.
inline constexpr auto kAxrFunctionNames =
    std::to_array<const char*>({AXR_FUNCTIONS(AXR_FUNCTION_NAME)});
#undef AXR_FUNCTION_NAME

/// How many functions the list holds.
inline constexpr std::size_t kAxrFunctionCount = kAxrFunctionNames.size();

static_assert(kAxrFunctionCount == 13, "the library's thirteen functions");
