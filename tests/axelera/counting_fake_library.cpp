// A stand-in runtime library that counts its open contexts, for tests of device discovery: a
// context made by axr_create_context stays open until axr_destroy releases it. What
// axr_list_devices answers is chosen by the environment variable AXR_FAKE_LISTING:
//   "none"         no card
//   "one"          one card, "fake-card" with SDK text "9.9.9-fake"
//   "no-records"   three cards but a null record array
//   "too-many"     2^40 cards, of which only one record exists
// The test reads the count through axr_fake_open_contexts. Every other entry point does nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#define EXPORTED extern "C" __attribute__((visibility("default")))

namespace {

struct FakeDeviceRecord {
    char name[536];
    char sdkVersion[1568 - 536];
};

std::mutex contextsMutex;
std::set<void*> openContexts;  // guarded by contextsMutex
FakeDeviceRecord card;

}  // namespace

EXPORTED void* axr_create_context() {
    std::lock_guard<std::mutex> guard(contextsMutex);
    void* context = std::malloc(1);
    openContexts.insert(context);
    return context;
}

EXPORTED uint64_t axr_list_devices(void* context, void** devices) {
    (void)context;
    const char* listing = std::getenv("AXR_FAKE_LISTING");
    const char* chosen = listing != nullptr ? listing : "none";
    std::strcpy(card.name, "fake-card");
    std::strcpy(card.sdkVersion, "9.9.9-fake");
    if (std::strcmp(chosen, "one") == 0) {
        *devices = &card;
        return 1;
    }
    if (std::strcmp(chosen, "no-records") == 0) {
        *devices = nullptr;
        return 3;
    }
    if (std::strcmp(chosen, "too-many") == 0) {
        *devices = &card;
        return uint64_t{1} << 40;
    }
    *devices = nullptr;
    return 0;
}

EXPORTED int32_t axr_destroy(void* object) {
    std::lock_guard<std::mutex> guard(contextsMutex);
    if (openContexts.erase(object) == 0) {
        return 1;
    }
    std::free(object);
    return 0;
}

EXPORTED int64_t axr_fake_open_contexts() {
    std::lock_guard<std::mutex> guard(contextsMutex);
    return static_cast<int64_t>(openContexts.size());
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
EXPORTED uint64_t axr_num_model_inputs() {
    return 0;
}
EXPORTED void axr_get_model_input() {}
EXPORTED uint64_t axr_num_model_outputs() {
    return 0;
}
EXPORTED void axr_get_model_output() {}
EXPORTED int32_t axr_run_model_instance() {
    return 1;
}
EXPORTED const char* axr_last_error_string() {
    return "";
}
EXPORTED void* axr_get_context() {
    return nullptr;
}
