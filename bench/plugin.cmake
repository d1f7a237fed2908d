# The plug-in end to end on the simulator, against the ideal throughput of its simulated cores.
qv_add_bench(bench_plugin_throughput
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_plugin_throughput.cpp
  LIBS QV::framework nlohmann_json::nlohmann_json ${CMAKE_DL_LIBS})
target_compile_definitions(bench_plugin_throughput PRIVATE
  AXELERA_SIM_PLUGIN_PATH="$<TARGET_FILE:qv_axelera_sim>")
add_dependencies(bench_plugin_throughput qv_axelera_sim axsim_runtime axsim_device_tree)
