# The plug-in as a host uses it: loaded with dlopen, on the simulator.
qv_add_gtest(NAME test_plugin_entry_points
  SOURCES test_plugin_entry_points.cpp plugin_host_fixture.cpp
  LIBS QV::framework QV::plugin_loader nlohmann_json::nlohmann_json
       ${CMAKE_DL_LIBS}
  LABELS "axelera;concurrency")
qv_add_gtest(NAME test_plugin_inference
  SOURCES test_plugin_inference.cpp plugin_host_fixture.cpp
  LIBS QV::framework QV::plugin_loader nlohmann_json::nlohmann_json
       ${CMAKE_DL_LIBS}
  LABELS "axelera;concurrency")
qv_add_gtest(NAME test_plugin_trace_points
  SOURCES test_plugin_trace_points.cpp plugin_host_fixture.cpp
  LIBS QV::framework QV::plugin_loader nlohmann_json::nlohmann_json ${CMAKE_DL_LIBS}
  LABELS axelera)
qv_add_gtest(NAME test_plugin_small_faults
  SOURCES test_plugin_small_faults.cpp plugin_host_fixture.cpp
  LIBS QV::framework QV::plugin_loader nlohmann_json::nlohmann_json ${CMAKE_DL_LIBS}
  LABELS "axelera;concurrency")
foreach(test_target test_plugin_entry_points test_plugin_inference test_plugin_trace_points
        test_plugin_small_faults)
  target_compile_definitions(${test_target} PRIVATE
    AXELERA_PLUGIN_PATH="$<TARGET_FILE:qv_axelera>"
    AXELERA_SIM_PLUGIN_PATH="$<TARGET_FILE:qv_axelera_sim>")
  add_dependencies(${test_target} qv_axelera qv_axelera_sim axsim_runtime axsim_device_tree)
endforeach()
