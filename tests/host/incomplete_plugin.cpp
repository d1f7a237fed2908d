// A plug-in file for the loader tests that exports only its first entry point.

#include "qv_export.h"

extern "C" QV_EXPORT void* createRuntimeAgent(const char*) {
    return nullptr;
}
