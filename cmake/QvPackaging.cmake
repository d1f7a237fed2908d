# Installation, the CMake package hosts build against (find_package(QVMetisPlugin)) and the Debian
# package made from the same install tree (cpack -G DEB).
#
# Installed layout under the prefix:
#   lib/libqv_axelera.so, lib/libqv_axelera_sim.so   the plug-in files (no version suffix)
#   lib/axsim/libaxruntime.so, lib/axsim/dev/metis0, lib/axsim/sys/class/metis0
#                                                    the simulator, found beside the sim plug-in
#   lib/libqv_utilities.a, lib/libqv_framework.a, lib/libqv_plugin_loader.a
#                                                    what a host links
#   include/quorvex/*.h                              the host-facing headers, in one flat folder
#   lib/cmake/QVMetisPlugin/                         the CMake package
#   share/quorvex/models/                            the sample models
#   bin/qvrun                                        the reference host (installed by host/)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The plug-in folder is fixed to lib/ rather than GNUInstallDirs' multiarch folder: qvrun looks for
# the plug-ins in ../lib beside itself and the sim plug-in for axsim/ beside itself.
set(QV_INSTALL_LIBDIR lib)
set(QV_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/quorvex)
set(QV_INSTALL_MODELSDIR ${CMAKE_INSTALL_DATADIR}/quorvex/models)
set(QV_INSTALL_CMAKEDIR ${QV_INSTALL_LIBDIR}/cmake/QVMetisPlugin)

# The plug-in files and the simulator with its device tree.
foreach(plugin qv_axelera qv_axelera_sim)
  if(TARGET ${plugin})
    install(TARGETS ${plugin} LIBRARY DESTINATION ${QV_INSTALL_LIBDIR})
  endif()
endforeach()
if(TARGET axsim_runtime)
  install(TARGETS axsim_runtime LIBRARY DESTINATION ${QV_INSTALL_LIBDIR}/axsim)
  install(FILES ${QV_AXSIM_DIR}/dev/metis0 DESTINATION ${QV_INSTALL_LIBDIR}/axsim/dev)
  install(FILES ${QV_AXSIM_DIR}/sys/class/metis0 DESTINATION ${QV_INSTALL_LIBDIR}/axsim/sys/class)
endif()

# What a host compiles and links against. The utilities' private helpers of error tracing and
# trace-line escaping stay out, as do the plug-in's file helpers, which no host-facing header
# includes.
install(TARGETS qv_utilities qv_framework qv_plugin_loader ARCHIVE DESTINATION ${QV_INSTALL_LIBDIR})
install(FILES
    ${PROJECT_SOURCE_DIR}/Utilities/qv_export.h
    ${PROJECT_SOURCE_DIR}/Utilities/qv_tensor.h
    ${PROJECT_SOURCE_DIR}/Utilities/qv_json_helpers.h
    ${PROJECT_SOURCE_DIR}/Utilities/qv_error_handling.h
    ${PROJECT_SOURCE_DIR}/Utilities/qv_tracing.h
    ${PROJECT_SOURCE_DIR}/Utilities/qv_trace_config.h
    ${PROJECT_SOURCE_DIR}/Utilities/qv_file_logger.h
    ${PROJECT_SOURCE_DIR}/host/qv_plugin_loader.h
  DESTINATION ${QV_INSTALL_INCLUDEDIR})
file(GLOB qv_framework_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/runtime_plugins/include/*.h)
install(FILES ${qv_framework_headers} DESTINATION ${QV_INSTALL_INCLUDEDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/models/ DESTINATION ${QV_INSTALL_MODELSDIR})

# The CMake package. The imported targets are written by hand rather than exported: the build's
# targets carry build-tree include folders and private link items (the warning flags) that have no
# meaning in an install tree.
configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/QVMetisPluginConfig.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/QVMetisPluginConfig.cmake
  INSTALL_DESTINATION ${QV_INSTALL_CMAKEDIR}
  PATH_VARS QV_INSTALL_LIBDIR QV_INSTALL_INCLUDEDIR QV_INSTALL_MODELSDIR CMAKE_INSTALL_BINDIR)
# Host and plug-in share C++ object types, so a host is built against the same minor version.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/packaging/QVMetisPluginConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/packaging/QVMetisPluginConfig.cmake
    ${PROJECT_BINARY_DIR}/packaging/QVMetisPluginConfigVersion.cmake
  DESTINATION ${QV_INSTALL_CMAKEDIR})

# The Debian package: the same install tree under /usr.
set(QV_PACKAGE_MAINTAINER "Quorvex developers <maintainers@quorvex.invalid>" CACHE STRING
  "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvex-metis-plugin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quorvex")
set(CPACK_PACKAGE_CONTACT "${QV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# CPack puts the summary on the Description line and indents these lines beneath it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Makes Axelera Metis accelerator cards available to an AI-inference host as the
device type AXELERA/METIS, one unit per card core. Holds the plug-in
(libqv_axelera.so), its build on a simulated Metis runtime (libqv_axelera_sim.so
with lib/axsim), sample models, the reference host qvrun, and the headers,
static libraries and CMake package (find_package(QVMetisPlugin)) hosts build
against.")
# Executables and shared objects go in without their debug sections (qvrun shrinks from some
# 24 MB); static libraries are left as they are, since stripping would take their symbols.
set(CPACK_STRIP_FILES ON)
# qvrun links libpng; the plug-ins and the simulator need only the C and C++ runtimes, the C++
# one of the compiler generation they were built with (hosts share its object layout).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libpng16-16")
# Building a host against the CMake package needs the JSON library's headers and CMake files.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "nlohmann-json3-dev (>= 3.11)")
include(CPack)

# The packaging test: install into a temporary prefix, build an outside host against the package
# and run one frame through the installed sim plug-in.
if(QV_BUILD_TESTS)
  set(qv_external_host_flags "")
  if(QV_SANITIZE)
    set(qv_external_host_flags "-fsanitize=${QV_SANITIZE} -fno-omit-frame-pointer")
  endif()
  add_test(NAME packaging.install_and_external_host
    COMMAND ${PROJECT_SOURCE_DIR}/tests/with_fresh_home.sh ${CMAKE_COMMAND}
      -DQV_BUILD_DIR=${PROJECT_BINARY_DIR}
      -DQV_HOST_SOURCE_DIR=${PROJECT_SOURCE_DIR}/tests/packaging/external_host
      -DQV_GENERATOR=${CMAKE_GENERATOR}
      -DQV_CXX_COMPILER=${CMAKE_CXX_COMPILER}
      -DQV_BUILD_TYPE=${CMAKE_BUILD_TYPE}
      -DQV_EXTRA_FLAGS=${qv_external_host_flags}
      -DQV_WERROR=${QV_WERROR}
      -P ${PROJECT_SOURCE_DIR}/tests/packaging/install_and_run_external_host.cmake)
  set_tests_properties(packaging.install_and_external_host PROPERTIES
    LABELS packaging
    TIMEOUT 180)

  # scripts/demo shows the build's progress and the compiler's errors, with QV_JOBS as the cap.
  add_test(NAME scripts.demo_shows_build_errors
    COMMAND ${PROJECT_SOURCE_DIR}/tests/with_fresh_home.sh
      ${PROJECT_SOURCE_DIR}/tests/packaging/demo_shows_build_errors.sh ${PROJECT_SOURCE_DIR})
  set_tests_properties(scripts.demo_shows_build_errors PROPERTIES LABELS scripts TIMEOUT 60)
endif()
