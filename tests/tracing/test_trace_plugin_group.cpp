// The plug-in's trace group: loading the plug-in with a configuration file present sets the
// exported level variable, and the plug-in exports the facility accessor.

#include "trace_test_support.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <fstream>

namespace {

TEST(PluginTraceGroup, LoadingThePluginReadsTheLevelOfAxeleraRuntime) {
    std::ofstream(QVTraceTest::traceFolder() + "qv_trace.ini")
        << "# plug-in\naxelera_runtime = Detailed\n";
    void* plugin = dlopen(QV_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plugin, nullptr) << dlerror();
    const auto* level = static_cast<const uint32_t*>(dlsym(plugin, "__qv_trace_Axelera_Runtime"));
    ASSERT_NE(level, nullptr) << dlerror();
    EXPECT_EQ(*level, QVTrace::Level::Detailed);
    EXPECT_NE(dlsym(plugin, "manageTracingFacility"), nullptr);
}

TEST(PluginTraceGroup, WithoutConfigurationTheGroupStaysAtNone) {
    void* plugin = dlopen(QV_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plugin, nullptr) << dlerror();
    const auto* level = static_cast<const uint32_t*>(dlsym(plugin, "__qv_trace_Axelera_Runtime"));
    ASSERT_NE(level, nullptr) << dlerror();
    EXPECT_EQ(*level, QVTrace::Level::None);
}

}  // namespace
