// The platform paths of both plug-in files, in one place for the plug-ins and the reference host.
// The build sets the production ones (CMake cache variables QV_AXELERA_LIBRARY and
// QV_METIS_DEVICE_DIRS); these are the defaults.
#include "axelera_platform.h"

#ifndef QV_AXELERA_LIBRARY_PATH
#define QV_AXELERA_LIBRARY_PATH "/opt/axelera/runtime-1.3.1-1/lib/libaxruntime.so"
#endif
#ifndef QV_METIS_DEV_DIR
#define QV_METIS_DEV_DIR "/dev"
#endif
#ifndef QV_METIS_SYS_CLASS_DIR
#define QV_METIS_SYS_CLASS_DIR "/sys/class"
#endif

AxeleraPlatform axeleraProductionPlatform() {
    return AxeleraPlatform{QV_AXELERA_LIBRARY_PATH, QV_METIS_DEV_DIR, QV_METIS_SYS_CLASS_DIR};
}

AxeleraPlatform axeleraSimPlatform(const std::string& pluginFolder) {
    return AxeleraPlatform{pluginFolder + "axsim/libaxruntime.so", pluginFolder + "axsim/dev",
                           pluginFolder + "axsim/sys/class"};
}
