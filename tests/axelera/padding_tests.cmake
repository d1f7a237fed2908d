# Tests of input padding, output de-padding and the model description of the Metis back end.
# The sources under test are compiled in directly unless the plug-in's object library has them.
set(qv_axelera_source_dir ${PROJECT_SOURCE_DIR}/runtime_plugins/axelera)
get_target_property(qv_axelera_object_sources qv_axelera_objects SOURCES)
set(qv_padding_direct_sources)
foreach(source axelera_tensor_padding.cpp axelera_tensor_padding_kernels.cpp axelera_model.cpp)
  if(NOT source IN_LIST qv_axelera_object_sources AND
     NOT ${qv_axelera_source_dir}/${source} IN_LIST qv_axelera_object_sources)
    list(APPEND qv_padding_direct_sources ${qv_axelera_source_dir}/${source})
  endif()
endforeach()

qv_add_gtest(NAME test_tensor_padding
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tensor_padding.cpp ${qv_padding_direct_sources}
  LIBS QV::axelera_backend
  LABELS axelera)

qv_add_gtest(NAME test_axelera_model
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_axelera_model.cpp ${qv_padding_direct_sources}
  LIBS QV::axelera_backend nlohmann_json::nlohmann_json
  LABELS axelera)
target_compile_definitions(test_axelera_model PRIVATE
  AXSIM_LIBRARY_PATH="$<TARGET_FILE:axsim_runtime>"
  QV_SAMPLE_MODELS_DIR="${PROJECT_SOURCE_DIR}/models")
add_dependencies(test_axelera_model axsim_runtime)
