# Installs a build into a new prefix under HOME, checks the installed layout, builds the outside
# host in external_host/ against the installed CMake package alone and runs it.
#
# Run with cmake -P, HOME a fresh folder (tests/with_fresh_home.sh), and:
#   QV_BUILD_DIR         the build folder to install
#   QV_HOST_SOURCE_DIR   tests/packaging/external_host
#   QV_GENERATOR, QV_CXX_COMPILER, QV_BUILD_TYPE
#                        how the outside host is built (the plug-in's compiler: they share types)
#   QV_EXTRA_FLAGS       compile and link flags of the build (its sanitizers), may be empty
#   QV_WERROR            whether warnings of the outside host are errors
#
# The sample classifier's manifest gives zero point -14 for the signed device output; the host
# output is shifted to unsigned 8-bit, so the host sees -14 + 128 = 114.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED ENV{HOME} OR "$ENV{HOME}" STREQUAL "")
  message(FATAL_ERROR "HOME is not set")
endif()
set(work "$ENV{HOME}/packaging")
set(prefix "${work}/prefix")
set(host_build "${work}/external_host")
file(REMOVE_RECURSE "${work}")

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

run_step("install" ${CMAKE_COMMAND} --install "${QV_BUILD_DIR}" --prefix "${prefix}")

# The layout hosts and the sim plug-in rely on.
set(expected
  bin/qvrun
  lib/libqv_axelera.so
  lib/libqv_axelera_sim.so
  lib/axsim/libaxruntime.so
  lib/axsim/dev/metis0
  lib/axsim/sys/class/metis0
  lib/libqv_utilities.a
  lib/libqv_framework.a
  lib/libqv_plugin_loader.a
  lib/cmake/QVMetisPlugin/QVMetisPluginConfig.cmake
  lib/cmake/QVMetisPlugin/QVMetisPluginConfigVersion.cmake
  include/quorvex/qv_export.h
  include/quorvex/qv_tensor.h
  include/quorvex/qv_json_helpers.h
  include/quorvex/qv_error_handling.h
  include/quorvex/qv_tracing.h
  include/quorvex/qv_trace_config.h
  include/quorvex/qv_file_logger.h
  include/quorvex/qv_plugin_loader.h
  include/quorvex/qv_plugin_async_support.h
  include/quorvex/qv_plugin_exports.h
  include/quorvex/qv_runtime_agent_if.h
  share/quorvex/models/resnet50-sim/model.axsim
  share/quorvex/models/resnet50-sim/manifest.json
  share/quorvex/models/yolo-sim/model.axsim
  share/quorvex/models/yolo-sim/manifest.json)
set(missing "")
foreach(file IN LISTS expected)
  if(NOT EXISTS "${prefix}/${file}")
    list(APPEND missing "${file}")
  endif()
endforeach()
file(GLOB versioned "${prefix}/lib/libqv_axelera*.so.*")
if(missing OR versioned)
  message(FATAL_ERROR "installed layout is wrong: missing '${missing}', versioned '${versioned}'")
endif()

run_step("configure of the outside host" ${CMAKE_COMMAND}
  -S "${QV_HOST_SOURCE_DIR}" -B "${host_build}" -G "${QV_GENERATOR}"
  -DCMAKE_PREFIX_PATH=${prefix}
  -DCMAKE_CXX_COMPILER=${QV_CXX_COMPILER}
  -DCMAKE_BUILD_TYPE=${QV_BUILD_TYPE}
  -DCMAKE_CXX_FLAGS=${QV_EXTRA_FLAGS}
  -DCMAKE_EXE_LINKER_FLAGS=${QV_EXTRA_FLAGS}
  -DHOST_WERROR=${QV_WERROR})
run_step("build of the outside host" ${CMAKE_COMMAND} --build "${host_build}")

# The prefix is moved before the run: the package must hold no path of the install step, only
# paths relative to its own folder.
file(RENAME "${prefix}" "${work}/moved")
file(REMOVE_RECURSE "${host_build}/CMakeCache.txt")
run_step("reconfigure against the moved prefix" ${CMAKE_COMMAND}
  -S "${QV_HOST_SOURCE_DIR}" -B "${host_build}" -G "${QV_GENERATOR}"
  -DCMAKE_PREFIX_PATH=${work}/moved
  -DCMAKE_CXX_COMPILER=${QV_CXX_COMPILER}
  -DCMAKE_BUILD_TYPE=${QV_BUILD_TYPE}
  -DCMAKE_CXX_FLAGS=${QV_EXTRA_FLAGS}
  -DCMAKE_EXE_LINKER_FLAGS=${QV_EXTRA_FLAGS}
  -DHOST_WERROR=${QV_WERROR})
run_step("rebuild of the outside host" ${CMAKE_COMMAND} --build "${host_build}")

run_step("outside host" "${host_build}/external_host")
message(STATUS "outside host:\n${step_output}")
foreach(line
    "device type 0: AXELERA/METIS, 4 units, flags 7"
    "frame 0: 1 output, postprocessed_tensor 1x1x1x1000, scale 0.0235, zero point 114")
  string(FIND "${step_output}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the outside host did not print '${line}'")
  endif()
endforeach()

# The installed reference host finds its plug-ins in ../lib beside itself.
run_step("installed qvrun" "${work}/moved/bin/qvrun" devices)
string(FIND "${step_output}" "METIS" at)
if(at EQUAL -1)
  message(FATAL_ERROR "installed qvrun devices listed no METIS device:\n${step_output}")
endif()
