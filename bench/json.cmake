# JSON access: the task's private copy of a frame's parameters, with the nesting check that guards
# it, beside the JSON library's plain copy.
qv_add_bench(bench_json_params
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_json_params.cpp
  LIBS QV::utilities)
