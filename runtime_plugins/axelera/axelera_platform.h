#pragma once
/// Where the plug-in files find Axelera's runtime library and the Metis device nodes: the one
/// thing in which the production and the simulator plug-in files differ.

#include <string>

/// The names of Metis entries in the device folders, as a wildcard (`*` any text): discovery
/// counts the entries that match it in both folders.
inline constexpr char kAxeleraDeviceNodePattern[] = "metis*";

/// The paths device discovery uses.
struct AxeleraPlatform {
    std::string libraryPath;  ///< the runtime library to open
    std::string devDir;       ///< folder searched for kAxeleraDeviceNodePattern device nodes
    std::string sysClassDir;  ///< folder searched for kAxeleraDeviceNodePattern class entries
};

/// The paths of this plug-in file: fixed ones in libqv_axelera.so, the simulator and its device
/// tree beside the plug-in file in libqv_axelera_sim.so. Does not throw but for allocation
/// failure.
AxeleraPlatform axeleraDefaultPlatform();

/// The paths of libqv_axelera.so, as this build configured them (CMake cache variables
/// QV_AXELERA_LIBRARY and QV_METIS_DEVICE_DIRS). Also used by the reference host to explain an
/// empty discovery.
AxeleraPlatform axeleraProductionPlatform();

/// The paths of libqv_axelera_sim.so when that file lies in `pluginFolder` (a folder path ending
/// in "/"): the simulator and its device tree in "axsim/" beside it.
AxeleraPlatform axeleraSimPlatform(const std::string& pluginFolder);
