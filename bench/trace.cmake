# Tracing: disabled and enabled trace points on the producer side, and the worker writing a file.
qv_add_bench(bench_tracing SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_tracing.cpp LIBS QV::utilities)
