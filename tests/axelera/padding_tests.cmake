# Tests of input padding, output de-padding and the model description of the Metis back end.
# The sources under test are compiled in directly, so these tests need no plug-in file.
set(qv_axelera_source_dir ${PROJECT_SOURCE_DIR}/runtime_plugins/axelera)

qv_add_gtest(NAME test_tensor_padding
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tensor_padding.cpp
          ${qv_axelera_source_dir}/axelera_tensor_padding.cpp
          ${qv_axelera_source_dir}/axelera_tensor_padding_kernels.cpp
  LIBS QV::utilities
  LABELS axelera)
target_include_directories(test_tensor_padding PRIVATE ${qv_axelera_source_dir})
