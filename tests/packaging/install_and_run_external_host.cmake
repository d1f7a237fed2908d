# Installs a build into a new prefix under HOME and checks the installed layout; builds the
# outside host in external_host/ against the installed CMake package alone and runs it, also
# after the prefix has moved, and builds and runs README.md's host program with README.md's
# CMakeLists.txt, as written there; then builds the Debian packages, checks their control fields and
# layout, unpacks them into a scratch root (dpkg-deb -x, no root rights needed) and runs the
# outside host and the packaged qvrun from there.
#
# Run with cmake -P, HOME a fresh folder (tests/with_fresh_home.sh), and:
#   QV_BUILD_DIR         the build folder to install
#   QV_HOST_SOURCE_DIR   tests/packaging/external_host
#   QV_GENERATOR, QV_CXX_COMPILER, QV_BUILD_TYPE
#                        how the outside host is built (the plug-in's compiler: they share types)
#   QV_EXTRA_FLAGS       compile and link flags of the build (its sanitizers), may be empty
#   QV_WERROR            whether warnings of the outside host are errors
#   QV_LIBDIR, QV_PLUGINDIR
#                        the library and plug-in folders relative to the prefix
#                        (lib/<multiarch>, lib/<multiarch>/quorvex)
#   QV_CPACK             the cpack program
#   QV_VERSION           the project version; the packages are <version>-1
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

function(expect_output what text)
  foreach(line IN LISTS ARGN)
    string(FIND "${text}" "${line}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${what} did not print '${line}':\n${text}")
    endif()
  endforeach()
endfunction()

function(expect_files root)
  set(missing "")
  foreach(file IN LISTS ARGN)
    if(NOT EXISTS "${root}/${file}")
      list(APPEND missing "${file}")
    endif()
  endforeach()
  if(missing)
    message(FATAL_ERROR "missing under ${root}: ${missing}")
  endif()
endfunction()

# Configures (from scratch), builds and runs the outside host against the package under
# `package_prefix`, and runs the qvrun there.
function(run_external_host where package_prefix)
  file(REMOVE_RECURSE "${host_build}")
  run_step("configure of the outside host (${where})" ${CMAKE_COMMAND}
    -S "${QV_HOST_SOURCE_DIR}" -B "${host_build}" -G "${QV_GENERATOR}"
    -DCMAKE_PREFIX_PATH=${package_prefix}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
    -DCMAKE_CXX_COMPILER=${QV_CXX_COMPILER}
    -DCMAKE_BUILD_TYPE=${QV_BUILD_TYPE}
    -DCMAKE_CXX_FLAGS=${QV_EXTRA_FLAGS}
    -DCMAKE_EXE_LINKER_FLAGS=${QV_EXTRA_FLAGS}
    -DHOST_WERROR=${QV_WERROR})
  # The package found is the one asked for, not one installed elsewhere on the machine.
  file(STRINGS "${host_build}/CMakeCache.txt" found REGEX "^QVMetisPlugin_DIR:")
  expect_output("the outside host's configuration (${where})" "${found}"
    "${package_prefix}/${QV_LIBDIR}/cmake/QVMetisPlugin")
  run_step("build of the outside host (${where})" ${CMAKE_COMMAND} --build "${host_build}")
  run_step("outside host (${where})" "${host_build}/external_host")
  message(STATUS "outside host (${where}):\n${step_output}")
  expect_output("the outside host (${where})" "${step_output}"
    "plug-in: ${package_prefix}/${QV_PLUGINDIR}/libqv_axelera_sim.so"
    "device type 0: AXELERA/METIS, 4 units, flags 7"
    "frame 0: 1 output, postprocessed_tensor 1x1x1x1000, scale 0.0235, zero point 114")
  # The reference host finds its plug-ins in the plug-in folder from its own folder.
  run_step("qvrun devices (${where})" "${package_prefix}/bin/qvrun" devices)
  expect_output("qvrun devices (${where})" "${step_output}"
    "Plug-in: ${package_prefix}/${QV_PLUGINDIR}/libqv_axelera_sim.so" "METIS")
endfunction()

# The fenced block that follows the line "<!-- readme-host: `name` -->" in `readme`, without its
# fences.
function(readme_block readme name out)
  set(marker "<!-- readme-host: ${name} -->\n")
  string(FIND "${readme}" "${marker}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "README.md has no block marked '${marker}'")
  endif()
  string(LENGTH "${marker}" length)
  math(EXPR at "${at} + ${length}")
  string(SUBSTRING "${readme}" ${at} -1 rest)
  string(FIND "${rest}" "\n" fence_end)
  math(EXPR fence_end "${fence_end} + 1")
  string(SUBSTRING "${rest}" ${fence_end} -1 rest)
  string(FIND "${rest}" "\n```" block_end)
  if(block_end EQUAL -1)
    message(FATAL_ERROR "README.md's block '${name}' does not end")
  endif()
  string(SUBSTRING "${rest}" 0 ${block_end} block)
  set(${out} "${block}\n" PARENT_SCOPE)
endfunction()

# Builds README.md's host program (its main.cpp and CMakeLists.txt, taken from README.md as they
# are written there, after the two lines every project starts with) against the package under
# `package_prefix`, with warnings as the outside host has them, and runs it.
function(run_readme_host package_prefix)
  get_filename_component(readme_path "${QV_HOST_SOURCE_DIR}/../../../README.md" ABSOLUTE)
  file(READ "${readme_path}" readme)
  readme_block("${readme}" "main.cpp" main_source)
  readme_block("${readme}" "CMakeLists.txt" cmake_source)
  set(source "${work}/readme_host")
  file(REMOVE_RECURSE "${source}" "${source}-build")
  file(WRITE "${source}/main.cpp" "${main_source}")
  file(WRITE "${source}/CMakeLists.txt"
    "cmake_minimum_required(VERSION 3.25)\nproject(ReadmeHost LANGUAGES CXX)\n"
    "add_compile_options(-Wall -Wextra -Wpedantic $<$<BOOL:\${HOST_WERROR}>:-Werror>)\n"
    "${cmake_source}")
  run_step("configure of README.md's host" ${CMAKE_COMMAND}
    -S "${source}" -B "${source}-build" -G "${QV_GENERATOR}"
    -DCMAKE_PREFIX_PATH=${package_prefix}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
    -DCMAKE_CXX_COMPILER=${QV_CXX_COMPILER}
    -DCMAKE_BUILD_TYPE=${QV_BUILD_TYPE}
    -DCMAKE_CXX_FLAGS=${QV_EXTRA_FLAGS}
    -DCMAKE_EXE_LINKER_FLAGS=${QV_EXTRA_FLAGS}
    -DHOST_WERROR=${QV_WERROR})
  run_step("build of README.md's host" ${CMAKE_COMMAND} --build "${source}-build")
  run_step("README.md's host" "${source}-build/myhost")
  message(STATUS "README.md's host:\n${step_output}")
  # The sample classifier's -14 arrives shifted to unsigned 8-bit, as README.md says.
  expect_output("README.md's host" "${step_output}" "frame 0: zero point 114")
endfunction()

# What a package or an installation holds under its prefix.
set(runtime_files
  bin/qvrun
  ${QV_PLUGINDIR}/libqv_axelera.so
  ${QV_PLUGINDIR}/libqv_axelera_sim.so
  ${QV_PLUGINDIR}/axsim/libaxruntime.so
  ${QV_PLUGINDIR}/axsim/dev/metis0
  ${QV_PLUGINDIR}/axsim/sys/class/metis0
  share/quorvex/models/resnet50-sim/model.axsim
  share/quorvex/models/resnet50-sim/manifest.json
  share/quorvex/models/yolo-sim/model.axsim
  share/quorvex/models/yolo-sim/manifest.json
  share/doc/quorvex-metis-plugin/copyright
  share/doc/quorvex-metis-plugin/changelog.Debian.gz)
set(development_files
  ${QV_LIBDIR}/libqv_utilities.a
  ${QV_LIBDIR}/libqv_framework.a
  ${QV_LIBDIR}/libqv_plugin_loader.a
  ${QV_LIBDIR}/cmake/QVMetisPlugin/QVMetisPluginConfig.cmake
  ${QV_LIBDIR}/cmake/QVMetisPlugin/QVMetisPluginConfigVersion.cmake
  include/quorvex/qv_export.h
  include/quorvex/qv_tensor.h
  include/quorvex/qv_json_helpers.h
  include/quorvex/qv_error_handling.h
  include/quorvex/qv_tracing.h
  include/quorvex/qv_trace_points.h
  include/quorvex/qv_trace_config.h
  include/quorvex/qv_file_logger.h
  include/quorvex/qv_plugin_loader.h
  include/quorvex/qv_plugin_async_support.h
  include/quorvex/qv_plugin_exports.h
  include/quorvex/qv_runtime_agent_if.h
  include/quorvex/qv_runtime_device_type.h
  share/doc/quorvex-metis-plugin-dev/copyright
  share/doc/quorvex-metis-plugin-dev/changelog.Debian.gz)

# What a host compiles against stays light: the entry points' header brings the agent interface
# and the device-type record, not the runtime core with its queue and <future>; the plug-in's own
# definitions of the entry points are not installed.
function(expect_light_exports_header include_dir)
  if(EXISTS "${include_dir}/qv_plugin_exports_impl.h")
    message(FATAL_ERROR "${include_dir} holds the plug-in's private qv_plugin_exports_impl.h")
  endif()
  file(WRITE "${work}/exports_only.cpp" "#include \"qv_plugin_exports.h\"\n")
  run_step("dependencies of qv_plugin_exports.h" "${QV_CXX_COMPILER}" -std=c++20 -M
    "-I${include_dir}" "${work}/exports_only.cpp")
  string(REGEX MATCHALL "[^ \\\n]+" dependencies "${step_output}")
  foreach(dependency IN LISTS dependencies)
    if(dependency MATCHES
       "/(qv_async_runtime_base\\.h|qv_limited_queue\\.h|qv_async_task\\.h|future)$")
      message(FATAL_ERROR "qv_plugin_exports.h pulls in ${dependency}")
    endif()
  endforeach()
  if(NOT "${dependencies}" MATCHES "/qv_runtime_device_type\\.h")
    message(FATAL_ERROR
      "qv_plugin_exports.h does not bring qv_runtime_device_type.h:\n${step_output}")
  endif()
endfunction()

# --- cmake --install into a prefix of its own.
run_step("install" ${CMAKE_COMMAND} --install "${QV_BUILD_DIR}" --prefix "${prefix}")
expect_files("${prefix}" ${runtime_files} ${development_files})
expect_light_exports_header("${prefix}/include/quorvex")
file(GLOB versioned "${prefix}/${QV_PLUGINDIR}/libqv_axelera*.so.*")
file(GLOB loose "${prefix}/lib/*.so" "${prefix}/${QV_LIBDIR}/*.so")
if(versioned OR loose)
  message(FATAL_ERROR "plug-ins outside their folder or versioned: '${versioned}' '${loose}'")
endif()
run_external_host("installed prefix" "${prefix}")
run_readme_host("${prefix}")
# The prefix is moved before the next run: the package must hold no path of the install step,
# only paths relative to its own folder.
file(RENAME "${prefix}" "${work}/moved")
run_external_host("moved prefix" "${work}/moved")

# --- The Debian packages, unpacked into a scratch root.
run_step("cpack" "${QV_CPACK}" --config "${QV_BUILD_DIR}/CPackConfig.cmake" -G DEB
  -B "${work}/debs")
set(debian_version "${QV_VERSION}-1")
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE arch
  OUTPUT_STRIP_TRAILING_WHITESPACE)
set(runtime_deb "${work}/debs/quorvex-metis-plugin_${debian_version}_${arch}.deb")
set(development_deb "${work}/debs/quorvex-metis-plugin-dev_${debian_version}_${arch}.deb")
set(root "${work}/root")
foreach(package runtime development)
  set(deb "${${package}_deb}")
  if(NOT EXISTS "${deb}")
    file(GLOB made "${work}/debs/*.deb")
    message(FATAL_ERROR "no package ${deb}; made: ${made}")
  endif()
  # Every file lies in a folder of Debian's layout: nothing loose in /usr/lib, shared objects
  # only in the plug-in folder.
  run_step("dpkg-deb -c ${deb}" dpkg-deb --contents "${deb}")
  string(REGEX MATCHALL "\\./usr/[^\n]*[^/\n]\n" contents "${step_output}")
  foreach(entry IN LISTS contents)
    string(STRIP "${entry}" entry)
    if(entry MATCHES "^\\./usr/lib/[^/]+$" OR
       (entry MATCHES "\\.so$" AND NOT entry MATCHES "^\\./usr/${QV_PLUGINDIR}/"))
      message(FATAL_ERROR "${deb} puts ${entry} outside Debian's layout")
    endif()
  endforeach()
  run_step("dpkg-deb -x ${deb}" dpkg-deb -x "${deb}" "${root}")
endforeach()
run_step("dpkg-deb -f" dpkg-deb -f "${development_deb}" Depends Section)
expect_output("the development package's control fields" "${step_output}"
  "quorvex-metis-plugin (= ${debian_version})" "nlohmann-json3-dev (>= 3.11)" "libdevel")
run_step("dpkg-deb -f" dpkg-deb -f "${runtime_deb}" Depends Description)
expect_output("the runtime package's control fields" "${step_output}" "libstdc++6"
  "Axelera Metis plug-in")
# Each package holds its own part of the tree and nothing of the other's.
run_step("dpkg-deb -c" dpkg-deb --contents "${runtime_deb}")
foreach(file IN LISTS development_files)
  string(FIND "${step_output}" "./usr/${file}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the runtime package holds ${file} of the development package")
  endif()
endforeach()
expect_files("${root}/usr" ${runtime_files} ${development_files})
foreach(package quorvex-metis-plugin quorvex-metis-plugin-dev)
  run_step("gzip -t of ${package}'s changelog" gzip -t
    "${root}/usr/share/doc/${package}/changelog.Debian.gz")
  file(READ "${root}/usr/share/doc/${package}/copyright" copyright)
  expect_output("${package}'s copyright file" "${copyright}"
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
    "Upstream-Name: quorvex-metis-plugin")
endforeach()
run_external_host("Debian packages" "${root}/usr")
