// The platform paths of both plug-in files, in one place for the plug-ins and the reference host.
// The production ones are the build's (CMake cache variables QV_AXELERA_LIBRARY and
// QV_METIS_DEVICE_DIRS, whose defaults are the product's own paths), passed in as definitions.
#include "axelera_platform.h"

#if !defined(QV_AXELERA_LIBRARY_PATH) || !defined(QV_METIS_DEV_DIR) || \
    !defined(QV_METIS_SYS_CLASS_DIR)
#error "the build defines QV_AXELERA_LIBRARY_PATH, QV_METIS_DEV_DIR and QV_METIS_SYS_CLASS_DIR"
#endif

AxeleraPlatform axeleraProductionPlatform() {
    return AxeleraPlatform{QV_AXELERA_LIBRARY_PATH, QV_METIS_DEV_DIR, QV_METIS_SYS_CLASS_DIR};
}

AxeleraPlatform axeleraSimPlatform(const std::string& pluginFolder) {
    return AxeleraPlatform{pluginFolder + "axsim/libaxruntime.so", pluginFolder + "axsim/dev",
                           pluginFolder + "axsim/sys/class"};
}
