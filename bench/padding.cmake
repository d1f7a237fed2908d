# Benchmarks of input padding and output de-padding, each beside a memcpy of the same device
# buffer in the same run.
set(qv_padding_source_dir ${PROJECT_SOURCE_DIR}/runtime_plugins/axelera)
qv_add_bench(bench_tensor_padding
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_tensor_padding.cpp
          ${qv_padding_source_dir}/axelera_tensor_padding.cpp
          ${qv_padding_source_dir}/axelera_tensor_padding_kernels.cpp
  LIBS QV::utilities)
target_include_directories(bench_tensor_padding PRIVATE ${qv_padding_source_dir})
