// The simulated library's dynamic symbol table holds exactly the thirteen entry points, and each
// of them resolves through dlopen as the plug-in binds them.
#include "elf_dynamic_symbols.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <set>
#include <string>

namespace {

const std::set<std::string> entryPoints = {"axr_create_context",
                                           "axr_list_devices",
                                           "axr_load_model",
                                           "axr_device_connect",
                                           "axr_load_model_instance",
                                           "axr_num_model_inputs",
                                           "axr_get_model_input",
                                           "axr_num_model_outputs",
                                           "axr_get_model_output",
                                           "axr_run_model_instance",
                                           "axr_last_error_string",
                                           "axr_get_context",
                                           "axr_destroy"};

TEST(SimExports, ExactlyTheThirteenEntryPoints) {
    EXPECT_EQ(QVTest::definedDynamicSymbols(AXSIM_LIBRARY_PATH), entryPoints);
}

TEST(SimExports, EveryEntryPointResolvesThroughDlopen) {
    void* library = ::dlopen(AXSIM_LIBRARY_PATH, RTLD_LAZY);
    ASSERT_NE(library, nullptr) << ::dlerror();
    for (const std::string& name : entryPoints) {
        EXPECT_NE(::dlsym(library, name.c_str()), nullptr) << name;
    }
    EXPECT_EQ(::dlsym(library, "axr_does_not_exist"), nullptr);
    ::dlclose(library);
}

}  // namespace
