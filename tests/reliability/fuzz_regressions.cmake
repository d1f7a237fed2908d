# Replay of fuzz-target crash inputs and seed corpora through the fuzz entries, built with the
# project's normal compiler (the entries need no libFuzzer). The device-control entry is replayed
# against the simulator plug-in itself, loaded as a host loads it.
set(qv_fuzz_dir ${PROJECT_SOURCE_DIR}/fuzz)
qv_add_gtest(NAME test_fuzz_regressions
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_fuzz_regressions.cpp
    ${qv_fuzz_dir}/qv_json_parse_fuzzer.cpp
    ${qv_fuzz_dir}/qv_model_params_fuzzer.cpp
    ${qv_fuzz_dir}/qv_trace_config_fuzzer.cpp
    ${qv_fuzz_dir}/axelera_tensor_padding_fuzzer.cpp
    ${qv_fuzz_dir}/axelera_manifest_fuzzer.cpp
    ${qv_fuzz_dir}/axelera_device_ctrl_fuzzer.cpp
  LIBS QV::utilities QV::framework QV::axelera_backend
  LABELS reliability fuzz)
target_include_directories(test_fuzz_regressions PRIVATE ${qv_fuzz_dir})
target_compile_definitions(test_fuzz_regressions PRIVATE
  QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  AXSIM_LIBRARY_PATH="$<TARGET_FILE:axsim_runtime>"
  QV_FUZZ_PLUGIN_PATH="$<TARGET_FILE:qv_axelera_sim>")
add_dependencies(test_fuzz_regressions axsim_runtime qv_axelera_sim)
# The JSON library's number conversions are instantiated in these sources; -fsanitize=undefined
# of g++ leaves out the check of floating-point numbers cast to integers that do not fit them.
if(QV_SANITIZERS MATCHES "undefined")
  target_compile_options(test_fuzz_regressions PRIVATE -fsanitize=float-cast-overflow)
  target_link_options(test_fuzz_regressions PRIVATE -fsanitize=float-cast-overflow)
endif()
