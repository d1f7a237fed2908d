# The sanitizer flags, in one place for every build that uses them: the whole build with
# QV_SANITIZE (presets dev and tsan), the libFuzzer targets (fuzz/), and the outside host the
# packaging test builds.

# The checkers of the memory-checking builds: preset dev asks for them as QV_SANITIZE=memory, and
# the fuzz targets run with them.
set(QV_MEMORY_SANITIZERS address,undefined)

# qv_sanitizer_flags(<sanitizers> <compile-var> <link-var>): the compile and link options of code
# checked by <sanitizers>, a comma-separated -fsanitize list. Frame pointers keep the reports'
# stacks whole; no recovery, so the first finding fails the run.
function(qv_sanitizer_flags sanitizers compile_var link_var)
  set(${compile_var} -fsanitize=${sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all
      PARENT_SCOPE)
  set(${link_var} -fsanitize=${sanitizers} PARENT_SCOPE)
endfunction()

# Sanitizer builds: QV_SANITIZE is a comma-separated list handed to -fsanitize, or "memory" for
# QV_MEMORY_SANITIZERS.
# QV_SANITIZERS is the resolved list, for every check of what the build runs with.
if(QV_SANITIZE STREQUAL "memory")
  set(QV_SANITIZERS ${QV_MEMORY_SANITIZERS})
else()
  set(QV_SANITIZERS ${QV_SANITIZE})
endif()
if(QV_SANITIZERS)
  qv_sanitizer_flags(${QV_SANITIZERS} qv_sanitize_compile qv_sanitize_link)
  add_compile_options(${qv_sanitize_compile})
  add_link_options(${qv_sanitize_link})
endif()
