// A stand-in runtime library that defines every entry point of the list but
// axr_num_model_outputs, the eighth in table order. Only the names matter to the binding, so each
// stub takes nothing and returns null.
#include "axelera_vendor_functions.h"

// The left-out entry's stub is defined under another name, so that its own does not resolve.
#define axr_num_model_outputs axr_num_model_outputs_left_out

#define QV_DEFINE_STUB(name, returnType, parameters)                 \
    extern "C" __attribute__((visibility("default"))) void* name() { \
        return nullptr;                                              \
    }
AXR_FUNCTIONS(QV_DEFINE_STUB)
