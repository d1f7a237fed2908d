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
