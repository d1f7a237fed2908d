# Throughput of the simulated runtime against its ideal, cores / device time, beside a bare
# absolute-deadline sleep loop as the baseline of what the operating system allows.
qv_add_bench(bench_sim_runtime
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sim/bench_sim_runtime.cpp
  LIBS QV::axsim_runtime)
target_compile_definitions(bench_sim_runtime PRIVATE
  AXSIM_MODELS_DIR="${PROJECT_SOURCE_DIR}/models")
