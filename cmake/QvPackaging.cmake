# Installation, the CMake package hosts build against (find_package(QVMetisPlugin)) and the two
# Debian packages made from the same install tree (cpack -G DEB).
#
# Installed layout under the prefix (folders from QvInstallDirs.cmake; <arch> is the multiarch
# triplet, x86_64-linux-gnu on Debian for x86-64), by install component:
#   runtime (package quorvex-metis-plugin):
#     lib/<arch>/quorvex/libqv_axelera.so, libqv_axelera_sim.so
#                                       the plug-in files (no version suffix: they are loaded by
#                                       path, never linked)
#     lib/<arch>/quorvex/axsim/libaxruntime.so, axsim/dev/metis0, axsim/sys/class/metis0
#                                       the simulator, found beside the sim plug-in
#     bin/qvrun                         the reference host (installed by host/)
#     share/quorvex/models/             the sample models
#     share/doc/quorvex-metis-plugin/   copyright, changelog.Debian.gz
#   development (package quorvex-metis-plugin-dev):
#     include/quorvex/*.h               the host-facing headers, in one flat folder
#     lib/<arch>/libqv_utilities.a, libqv_framework.a, libqv_plugin_loader.a
#                                       what a host links
#     lib/<arch>/cmake/QVMetisPlugin/   the CMake package
#     share/doc/quorvex-metis-plugin-dev/  copyright, changelog.Debian.gz
include(CMakePackageConfigHelpers)

# The plug-in files and the simulator with its device tree.
install(TARGETS qv_axelera qv_axelera_sim LIBRARY DESTINATION ${QV_INSTALL_PLUGINDIR}
        COMPONENT runtime)
install(TARGETS axsim_runtime LIBRARY DESTINATION ${QV_INSTALL_PLUGINDIR}/axsim
        COMPONENT runtime)
install(FILES ${QV_AXSIM_DIR}/dev/metis0 DESTINATION ${QV_INSTALL_PLUGINDIR}/axsim/dev
        COMPONENT runtime)
install(FILES ${QV_AXSIM_DIR}/sys/class/metis0
        DESTINATION ${QV_INSTALL_PLUGINDIR}/axsim/sys/class COMPONENT runtime)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/models/ DESTINATION ${QV_INSTALL_MODELSDIR}
        COMPONENT runtime)

# What a host compiles and links against. The utilities' private helpers of error tracing and
# trace-line escaping stay out, as do the plug-in's file helpers, which no host-facing header
# includes.
install(TARGETS qv_utilities qv_framework qv_plugin_loader ARCHIVE DESTINATION ${QV_INSTALL_LIBDIR}
        COMPONENT development)
install(FILES
    ${PROJECT_SOURCE_DIR}/Utilities/qv_export.h
    ${PROJECT_SOURCE_DIR}/Utilities/qv_tensor.h
    ${PROJECT_SOURCE_DIR}/Utilities/qv_json_helpers.h
    ${PROJECT_SOURCE_DIR}/Utilities/qv_error_handling.h
    ${PROJECT_SOURCE_DIR}/Utilities/qv_tracing.h
    ${PROJECT_SOURCE_DIR}/Utilities/qv_trace_points.h
    ${PROJECT_SOURCE_DIR}/Utilities/qv_trace_config.h
    ${PROJECT_SOURCE_DIR}/Utilities/qv_file_logger.h
    ${PROJECT_SOURCE_DIR}/host/qv_plugin_loader.h
  DESTINATION ${QV_INSTALL_INCLUDEDIR} COMPONENT development)
file(GLOB qv_framework_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/runtime_plugins/include/*.h)
install(FILES ${qv_framework_headers} DESTINATION ${QV_INSTALL_INCLUDEDIR} COMPONENT development)

# The CMake package. The imported targets are written by hand rather than exported: the build's
# targets carry build-tree include folders and private link items (the warning flags) that have no
# meaning in an install tree.
configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/QVMetisPluginConfig.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/QVMetisPluginConfig.cmake
  INSTALL_DESTINATION ${QV_INSTALL_CMAKEDIR}
  PATH_VARS QV_INSTALL_LIBDIR QV_INSTALL_PLUGINDIR QV_INSTALL_INCLUDEDIR QV_INSTALL_MODELSDIR
            QV_INSTALL_BINDIR)
# Host and plug-in share C++ object types, so a host is built against the same minor version.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/packaging/QVMetisPluginConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/packaging/QVMetisPluginConfig.cmake
    ${PROJECT_BINARY_DIR}/packaging/QVMetisPluginConfigVersion.cmake
  DESTINATION ${QV_INSTALL_CMAKEDIR} COMPONENT development)

# Each package's documentation folder: the copyright file and the compressed changelog, as
# Debian's policy has them (a package with a Debian revision names it changelog.Debian.gz).
set(QV_PACKAGE_MAINTAINER "Quorvex developers <maintainers@quorvex.invalid>" CACHE STRING
  "Maintainer field of the Debian packages")
set(QV_DEBIAN_REVISION 1)
set(QV_DEBIAN_VERSION ${PROJECT_VERSION}-${QV_DEBIAN_REVISION})
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright
               ${PROJECT_BINARY_DIR}/packaging/doc/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog
               ${PROJECT_BINARY_DIR}/packaging/doc/changelog.Debian @ONLY)
# gzip -n: no name or time stamp inside, so the file is the same on every build.
execute_process(
  COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/packaging/doc/changelog.Debian
  OUTPUT_FILE ${PROJECT_BINARY_DIR}/packaging/doc/changelog.Debian.gz
  RESULT_VARIABLE qv_gzip_status)
if(NOT qv_gzip_status EQUAL 0)
  message(FATAL_ERROR "gzip of the Debian changelog failed (${qv_gzip_status})")
endif()
foreach(component runtime development)
  if(component STREQUAL runtime)
    set(package ${QV_PACKAGE_RUNTIME})
  else()
    set(package ${QV_PACKAGE_DEVELOPMENT})
  endif()
  install(FILES
      ${PROJECT_BINARY_DIR}/packaging/doc/copyright
      ${PROJECT_BINARY_DIR}/packaging/doc/changelog.Debian.gz
    DESTINATION share/doc/${package}
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    COMPONENT ${component})
endforeach()

# The Debian packages: the same install tree under /usr, one package per component. The
# development package depends on the runtime package of the same version (its CMake package
# points at the plug-ins) and on the JSON library's headers, which the installed headers include.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QV_PACKAGE_RUNTIME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quorvex")
set(CPACK_PACKAGE_CONTACT "${QV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QV_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QV_PACKAGE_MAINTAINER}")
# Executables and shared objects go in without their debug sections (qvrun shrinks from some
# 24 MB); static libraries are left as they are, since stripping would take their symbols.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${QV_PACKAGE_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The first line of each description is the package's summary, the rest its indented body.
# CPack would put a project-wide summary in front of every package's description unless that
# summary is its own default text, which it then leaves out.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "${PROJECT_DESCRIPTION}
Makes Axelera Metis accelerator cards available to an AI-inference host as the
device type AXELERA/METIS, one unit per card core. Holds the plug-in
(libqv_axelera.so), its build on a simulated Metis runtime (libqv_axelera_sim.so
with axsim/), both in /usr/lib/<multiarch>/quorvex, sample models and the
reference host qvrun.")
# qvrun links libpng; the plug-ins and the simulator need only the C and C++ runtimes, the C++
# one of the compiler generation they were built with (hosts share its object layout).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libpng16-16")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${QV_PACKAGE_DEVELOPMENT})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "${PROJECT_DESCRIPTION} - development files
The headers, static libraries (tensor code, plug-in framework, plug-in loader)
and CMake package (find_package(QVMetisPlugin)) that an inference host is built
against, with the same compiler generation as the plug-in (g++ 12).")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "${QV_PACKAGE_RUNTIME} (= ${QV_DEBIAN_VERSION}), nlohmann-json3-dev (>= 3.11)")
include(CPack)

# The packaging test: install into a temporary prefix and build the Debian packages and unpack
# them into a scratch root; against each, build an outside host and run one frame through the
# sim plug-in there, and run the qvrun there.
if(QV_BUILD_TESTS)
  # The outside host is built with the build's sanitizers, as compile and link flags in one.
  set(qv_external_host_flags "")
  if(QV_SANITIZERS)
    qv_sanitizer_flags(${QV_SANITIZERS} qv_external_host_flags qv_external_host_link_flags)
    list(JOIN qv_external_host_flags " " qv_external_host_flags)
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
      -DQV_LIBDIR=${QV_INSTALL_LIBDIR}
      -DQV_PLUGINDIR=${QV_INSTALL_PLUGINDIR}
      -DQV_CPACK=${CMAKE_CPACK_COMMAND}
      -DQV_VERSION=${PROJECT_VERSION}
      -P ${PROJECT_SOURCE_DIR}/tests/packaging/install_and_run_external_host.cmake)
  set_tests_properties(packaging.install_and_external_host PROPERTIES
    LABELS packaging
    TIMEOUT 600)

  # scripts/demo shows the build's progress and the compiler's errors, with QV_JOBS as the cap.
  add_test(NAME scripts.demo_shows_build_errors
    COMMAND ${PROJECT_SOURCE_DIR}/tests/with_fresh_home.sh
      ${PROJECT_SOURCE_DIR}/tests/packaging/demo_shows_build_errors.sh ${PROJECT_SOURCE_DIR})
  set_tests_properties(scripts.demo_shows_build_errors PROPERTIES LABELS scripts TIMEOUT 60)

  # scripts/check-format (the format step of scripts/test) fails without clang-format.
  add_test(NAME scripts.check_format_needs_clang_format
    COMMAND ${PROJECT_SOURCE_DIR}/tests/with_fresh_home.sh
      ${PROJECT_SOURCE_DIR}/tests/packaging/check_format_needs_clang_format.sh
      ${PROJECT_SOURCE_DIR})
  set_tests_properties(scripts.check_format_needs_clang_format PROPERTIES
    LABELS scripts TIMEOUT 60)
endif()
