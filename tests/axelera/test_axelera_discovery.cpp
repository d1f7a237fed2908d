// Device discovery on a stand-in library that counts its open contexts: the discovery context is
// released whether the listing succeeds or discovery fails on what the library listed.
#include "axelera_runtime.h"
#include "axelera_runtime_library.h"

#include "qv_error_handling.h"

#include "test_files.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

// A device tree with one "metis0" entry in each of the two folders discovery searches.
class DeviceTree {
  public:
    DeviceTree() {
        root.write("dev/metis0", "");
        root.write("sys/class/metis0", "");
    }

    AxeleraPlatform platform() const {
        return AxeleraPlatform{COUNTING_FAKE_LIBRARY_PATH, root.path() + "/dev",
                               root.path() + "/sys/class"};
    }

  private:
    QVTest::TempFolder root;
};

int64_t openContexts() {
    // The plug-in's binding holds the library open, so this finds the same instance of it.
    void* library = ::dlopen(COUNTING_FAKE_LIBRARY_PATH, RTLD_LAZY | RTLD_NOLOAD);
    if (library == nullptr) {
        ADD_FAILURE() << "the stand-in library is not loaded";
        return -1;
    }
    auto* count = reinterpret_cast<int64_t (*)()>(::dlsym(library, "axr_fake_open_contexts"));
    const int64_t open = count != nullptr ? count() : -1;
    ::dlclose(library);
    return open;
}

struct ListingCase {
    const char* listing;
    int32_t units;                         // published units when discovery succeeds
    std::optional<QV::QVErrorID> failure;  // the report when it fails
    const char* message;
};

TEST(AxeleraDiscovery, ReleasesTheDiscoveryContextOnEveryPath) {
    const ListingCase cases[] = {
        {"none", 0, std::nullopt, ""},
        {"one", 4, std::nullopt, ""},
        {"no-records", 0, QV::QVErrorID::ErrInconsistentData,
         "Axelera runtime error: The library lists 3 device(s) but gives no device records."},
        {"too-many", 0, QV::QVErrorID::ErrNotSupported,
         "Axelera runtime error: The library lists 1099511627776 devices; at most 536870911 are "
         "supported."},
    };
    const DeviceTree tree;
    for (const ListingCase& c : cases) {
        SCOPED_TRACE(c.listing);
        ::setenv("AXR_FAKE_LISTING", c.listing, 1);
        try {
            const auto runtime = std::make_unique<Axelera_Runtime>(tree.platform());
            EXPECT_FALSE(c.failure.has_value()) << "discovery succeeded";
            const auto types = runtime->getSupportedDeviceTypes();
            EXPECT_EQ(types.empty() ? 0 : types[0].count, c.units);
        } catch (const QV::QVException& error) {
            ASSERT_TRUE(c.failure.has_value()) << error.message;
            EXPECT_EQ(error.id, *c.failure);
            EXPECT_NE(error.message.find(c.message), std::string::npos) << error.message;
        }
        EXPECT_EQ(openContexts(), 0);
    }
    ::unsetenv("AXR_FAKE_LISTING");
}

}  // namespace
