# Benchmarks of input padding and output de-padding, each beside a memcpy of the same device
# buffer in the same run.
qv_add_bench(bench_tensor_padding
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_tensor_padding.cpp
  LIBS QV::axelera_backend)
# Host frames are wrapped as the tests wrap them.
target_include_directories(bench_tensor_padding PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
