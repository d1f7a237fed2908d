// Group registration at library load: the level comes from "qv_trace.ini", and the exported level
// variable is one instance per process even when two libraries define it.

#include "trace_test_support.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <fstream>

namespace {

TEST(TraceGroupAtLoad, TakesItsLevelFromTheConfigurationAndIsUniqueInTheProcess) {
    std::ofstream(QVTraceTest::traceFolder() + "qv_trace.ini") << "qv_module_test = Full\n";
    void* first = dlopen(QV_TEST_GROUP_MODULE_A, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(first, nullptr) << dlerror();
    const auto* level = static_cast<const uint32_t*>(dlsym(first, "__qv_trace_QV_Module_Test"));
    ASSERT_NE(level, nullptr) << dlerror();
    EXPECT_EQ(*level, QVTrace::Level::Full);

    void* second = dlopen(QV_TEST_GROUP_MODULE_B, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(second, nullptr) << dlerror();
    EXPECT_EQ(dlsym(second, "__qv_trace_QV_Module_Test"), level);
}

TEST(TraceGroupAtLoad, StaysAtNoneWithoutConfiguration) {
    void* module = dlopen(QV_TEST_GROUP_MODULE_A, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    const auto* level = static_cast<const uint32_t*>(dlsym(module, "__qv_trace_QV_Module_Test"));
    ASSERT_NE(level, nullptr) << dlerror();
    EXPECT_EQ(*level, QVTrace::Level::None);
}

}  // namespace
