// A stand-in runtime library that defines twelve of the thirteen entry points: everything but
// axr_num_model_outputs, the eighth in table order. Only the names matter to the binding.
#define EXPORTED extern "C" __attribute__((visibility("default")))

EXPORTED void* axr_create_context() {
    return nullptr;
}
EXPORTED void* axr_list_devices() {
    return nullptr;
}
EXPORTED void* axr_load_model() {
    return nullptr;
}
EXPORTED void* axr_device_connect() {
    return nullptr;
}
EXPORTED void* axr_load_model_instance() {
    return nullptr;
}
EXPORTED void* axr_num_model_inputs() {
    return nullptr;
}
EXPORTED void* axr_get_model_input() {
    return nullptr;
}
EXPORTED void* axr_get_model_output() {
    return nullptr;
}
EXPORTED void* axr_run_model_instance() {
    return nullptr;
}
EXPORTED void* axr_last_error_string() {
    return nullptr;
}
EXPORTED void* axr_get_context() {
    return nullptr;
}
EXPORTED void* axr_destroy() {
    return nullptr;
}
