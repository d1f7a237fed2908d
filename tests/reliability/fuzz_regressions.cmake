# Replay of fuzz-target crash inputs and seed corpora through the fuzz entries, built with the
# project's normal compiler (the entries need no libFuzzer). Targets join as the code they drive
# appears.
set(qv_fuzz_dir ${PROJECT_SOURCE_DIR}/fuzz)
set(qv_fuzz_replay_sources
  ${qv_fuzz_dir}/qv_json_parse_fuzzer.cpp
  ${qv_fuzz_dir}/qv_model_params_fuzzer.cpp)
set(qv_fuzz_replay_libs)
set(qv_fuzz_replay_plugin)
set(qv_fuzz_replay_definitions QV_FUZZ_REPLAY QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
if(TARGET qv_framework)
  list(APPEND qv_fuzz_replay_definitions QV_FUZZ_HAVE_FRAMEWORK)
  list(APPEND qv_fuzz_replay_libs QV::framework)
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/Utilities/qv_trace_config.h)
  list(APPEND qv_fuzz_replay_sources ${qv_fuzz_dir}/qv_trace_config_fuzzer.cpp)
  list(APPEND qv_fuzz_replay_definitions QV_FUZZ_HAVE_TRACE_CONFIG)
endif()
set(qv_axelera_source_dir ${PROJECT_SOURCE_DIR}/runtime_plugins/axelera)
set(qv_fuzz_replay_include_dirs ${qv_fuzz_dir})
if(EXISTS ${qv_axelera_source_dir}/axelera_tensor_padding.h)
  list(APPEND qv_fuzz_replay_sources ${qv_fuzz_dir}/axelera_tensor_padding_fuzzer.cpp)
  list(APPEND qv_fuzz_replay_definitions QV_FUZZ_HAVE_TENSOR_PADDING)
  list(APPEND qv_fuzz_replay_include_dirs ${qv_axelera_source_dir})
  # The padding sources, unless the plug-in's object library already brings them.
  get_target_property(qv_fuzz_object_sources qv_axelera_objects SOURCES)
  foreach(source axelera_tensor_padding.cpp axelera_tensor_padding_kernels.cpp)
    if(NOT source IN_LIST qv_fuzz_object_sources AND
       NOT ${qv_axelera_source_dir}/${source} IN_LIST qv_fuzz_object_sources)
      list(APPEND qv_fuzz_replay_sources ${qv_axelera_source_dir}/${source})
    endif()
  endforeach()
  list(APPEND qv_fuzz_replay_libs qv_axelera_objects)
endif()
if(EXISTS ${qv_axelera_source_dir}/axelera_model.h AND TARGET axsim_runtime)
  list(APPEND qv_fuzz_replay_sources ${qv_fuzz_dir}/axelera_manifest_fuzzer.cpp)
  list(APPEND qv_fuzz_replay_definitions QV_FUZZ_HAVE_MANIFEST
       AXSIM_LIBRARY_PATH="$<TARGET_FILE:axsim_runtime>")
  list(APPEND qv_fuzz_replay_include_dirs ${qv_axelera_source_dir})
  get_target_property(qv_fuzz_object_sources qv_axelera_objects SOURCES)
  if(NOT axelera_model.cpp IN_LIST qv_fuzz_object_sources AND
     NOT ${qv_axelera_source_dir}/axelera_model.cpp IN_LIST qv_fuzz_object_sources)
    list(APPEND qv_fuzz_replay_sources ${qv_axelera_source_dir}/axelera_model.cpp)
  endif()
  list(APPEND qv_fuzz_replay_libs qv_axelera_objects)
endif()
if(TARGET qv_axelera_sim AND TARGET qv_framework AND
   EXISTS ${qv_axelera_source_dir}/axelera_platform_sim.cpp)
  # Replayed against the simulator plug-in itself, loaded as a host loads it.
  list(APPEND qv_fuzz_replay_sources ${qv_fuzz_dir}/axelera_device_ctrl_fuzzer.cpp)
  list(APPEND qv_fuzz_replay_definitions QV_FUZZ_HAVE_DEVICE_CTRL
       QV_FUZZ_PLUGIN_PATH="$<TARGET_FILE:qv_axelera_sim>")
  set(qv_fuzz_replay_plugin qv_axelera_sim)
endif()
# Once the back end carries its platform paths in a library of its own, that one links (the
# object library alone leaves them unresolved).
if(TARGET qv_axelera_backend)
  list(TRANSFORM qv_fuzz_replay_libs REPLACE "^qv_axelera_objects$" qv_axelera_backend)
endif()
list(REMOVE_DUPLICATES qv_fuzz_replay_libs)
list(REMOVE_DUPLICATES qv_fuzz_replay_include_dirs)

qv_add_gtest(NAME test_fuzz_regressions
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_fuzz_regressions.cpp ${qv_fuzz_replay_sources}
  LIBS QV::utilities ${qv_fuzz_replay_libs}
  LABELS reliability fuzz)
target_include_directories(test_fuzz_regressions PRIVATE ${qv_fuzz_replay_include_dirs})
target_compile_definitions(test_fuzz_regressions PRIVATE ${qv_fuzz_replay_definitions})
if(TARGET axsim_runtime)
  add_dependencies(test_fuzz_regressions axsim_runtime)
endif()
if(qv_fuzz_replay_plugin)
  add_dependencies(test_fuzz_regressions ${qv_fuzz_replay_plugin})
endif()
# The JSON library's number conversions are instantiated in these sources; -fsanitize=undefined
# of g++ leaves out the check of floating-point numbers cast to integers that do not fit them.
if(QV_SANITIZE MATCHES "undefined")
  target_compile_options(test_fuzz_regressions PRIVATE -fsanitize=float-cast-overflow)
  target_link_options(test_fuzz_regressions PRIVATE -fsanitize=float-cast-overflow)
endif()
