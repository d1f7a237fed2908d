# The reference host's own work per frame and per trace line, each beside the bare copy or read
# it cannot beat.
qv_add_bench(bench_host
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/host/bench_host.cpp
  LIBS QV::host)
