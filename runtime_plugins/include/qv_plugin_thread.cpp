#include "qv_plugin_thread.h"

namespace QV {

namespace {

// Constant-initialised, so reading it needs no initialisation guard on any thread.
thread_local bool pluginThread = false;

}  // namespace

void markPluginThread() noexcept {
    pluginThread = true;
}

bool onPluginThread() noexcept {
    return pluginThread;
}

}  // namespace QV
