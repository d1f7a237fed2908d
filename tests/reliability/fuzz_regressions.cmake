# Replay of fuzz-target crash inputs and seed corpora through the fuzz entries, built with the
# project's normal compiler (the entries need no libFuzzer).
set(qv_fuzz_dir ${PROJECT_SOURCE_DIR}/fuzz)
qv_add_gtest(NAME fuzz_regressions_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_regressions_test.cpp
          ${qv_fuzz_dir}/qv_json_parse_fuzzer.cpp
          ${qv_fuzz_dir}/qv_model_params_fuzzer.cpp
  LIBS QV::utilities
  LABELS reliability)
target_include_directories(fuzz_regressions_test PRIVATE ${qv_fuzz_dir})
target_compile_definitions(fuzz_regressions_test PRIVATE QV_FUZZ_REPLAY
                           QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
