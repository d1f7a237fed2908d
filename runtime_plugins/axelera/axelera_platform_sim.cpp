// The platform paths of the simulator plug-in libqv_axelera_sim.so: the simulated runtime and
// device tree in the folder "axsim/" beside the plug-in file, which holds in the build tree and
// after installation alike.
#include "axelera_platform.h"

#include "qv_file_utilities.h"

AxeleraPlatform axeleraDefaultPlatform() {
    std::string folder;
    QV::FileHelper::module_path(&folder, nullptr);
    return axeleraSimPlatform(folder);
}
