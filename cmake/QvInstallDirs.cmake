# Where an installation puts things, relative to the prefix, for every install (a prefix such as
# /opt/quorvex, or /usr in the Debian packages). Libraries go to the multiarch library folder
# (lib/x86_64-linux-gnu on Debian for x86-64), the plug-ins and the simulator with its device
# tree into a folder of their own inside it: the simulator plug-in finds axsim/ beside itself,
# and qvrun finds the plug-ins from bin/ through QV_INSTALL_PLUGINDIR.
include(GNUInstallDirs)

if(CMAKE_LIBRARY_ARCHITECTURE)
  set(QV_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(QV_INSTALL_LIBDIR lib)
endif()
set(QV_INSTALL_PLUGINDIR ${QV_INSTALL_LIBDIR}/quorvex)
set(QV_INSTALL_BINDIR bin)
set(QV_INSTALL_INCLUDEDIR include/quorvex)
set(QV_INSTALL_MODELSDIR share/quorvex/models)
set(QV_INSTALL_CMAKEDIR ${QV_INSTALL_LIBDIR}/cmake/QVMetisPlugin)
# The two Debian packages, and the install components they are made from.
set(QV_PACKAGE_RUNTIME quorvex-metis-plugin)
set(QV_PACKAGE_DEVELOPMENT quorvex-metis-plugin-dev)
