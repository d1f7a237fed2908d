# The plug-in framework: the ticket lock beside std::mutex, one scheduling selection, and frames
# end to end through agent, queue and handlers beside a plain thread pool.
qv_add_bench(bench_framework_lock
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_framework_lock.cpp
  LIBS QV::framework)
qv_add_bench(bench_framework_scheduling
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_framework_scheduling.cpp
  LIBS QV::framework)
qv_add_bench(bench_framework_throughput
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_framework_throughput.cpp
  LIBS QV::framework)
# The scheduling queue is private to the framework; its benchmarks reach it in its folder.
foreach(bench bench_framework_scheduling bench_framework_throughput)
  target_include_directories(${bench} PRIVATE ${PROJECT_SOURCE_DIR}/runtime_plugins/framework)
endforeach()
