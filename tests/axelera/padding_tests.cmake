# Tests of input padding, output de-padding and the model description of the Metis back end.
qv_add_gtest(NAME test_tensor_padding
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tensor_padding.cpp
  LIBS QV::axelera_backend
  LABELS axelera)

qv_add_gtest(NAME test_axelera_model
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_axelera_model.cpp
  LIBS QV::axelera_backend nlohmann_json::nlohmann_json
  LABELS axelera)
target_compile_definitions(test_axelera_model PRIVATE
  AXSIM_LIBRARY_PATH="$<TARGET_FILE:axsim_runtime>"
  QV_SAMPLE_MODELS_DIR="${PROJECT_SOURCE_DIR}/models")
add_dependencies(test_axelera_model axsim_runtime)

qv_add_gtest(NAME test_axelera_buffer_pool
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_axelera_buffer_pool.cpp
  LIBS QV::axelera_backend
  LABELS axelera concurrency)
