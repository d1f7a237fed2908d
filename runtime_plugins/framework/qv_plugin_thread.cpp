#include "qv_plugin_thread.h"

#include <pthread.h>

namespace QV {

namespace {

// A key of the threads library rather than a `thread_local`: the plug-in is opened with dlopen,
// and LeakSanitizer's thread scan (clang 14) crashes on the dynamic thread-local block of such a
// module. The key is made once per load of the plug-in and deleted at unload, so that loading
// it again and again does not use up the process's keys.
class PluginThreadKey {
  public:
    PluginThreadKey() : made(pthread_key_create(&key, nullptr) == 0) {}
    ~PluginThreadKey() {
        if (made) {
            pthread_key_delete(key);
        }
    }
    PluginThreadKey(const PluginThreadKey&) = delete;
    PluginThreadKey& operator=(const PluginThreadKey&) = delete;

    // Without a key (the process has used up its keys) no thread counts as the plug-in's, and
    // the entry points behave as they would without the check.
    void mark() const noexcept {
        if (made) {
            pthread_setspecific(key, &marker);
        }
    }
    bool marked() const noexcept { return made && pthread_getspecific(key) == &marker; }

  private:
    static inline const char marker = 0;
    pthread_key_t key{};
    bool made;
};

// Built at load, before any plug-in thread can exist or ask.
const PluginThreadKey pluginThreadKey;

}  // namespace

void markPluginThread() noexcept {
    pluginThreadKey.mark();
}

bool onPluginThread() noexcept {
    return pluginThreadKey.marked();
}

}  // namespace QV
