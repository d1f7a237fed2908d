// The platform of the production plug-in libqv_axelera.so: the paths the build configured.
#include "axelera_platform.h"

AxeleraPlatform axeleraDefaultPlatform() {
    return axeleraProductionPlatform();
}
