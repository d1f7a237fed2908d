# The sanitizer flags, in one place for every build that uses them: the whole build with
# QV_SANITIZE (presets dev and tsan), the libFuzzer targets (fuzz/), and the outside host the
# packaging test builds.

# The checkers of the memory-checking builds: preset dev gives QV_SANITIZE this list, and the
# fuzz targets run with it.
set(QV_MEMORY_SANITIZERS address,undefined)

# qv_sanitizer_flags(<sanitizers> <compile-var> <link-var>): the compile and link options of code
# checked by <sanitizers>, a comma-separated -fsanitize list. Frame pointers keep the reports'
# stacks whole; no recovery, so the first finding fails the run.
function(qv_sanitizer_flags sanitizers compile_var link_var)
  set(${compile_var} -fsanitize=${sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all
      PARENT_SCOPE)
  set(${link_var} -fsanitize=${sanitizers} PARENT_SCOPE)
endfunction()

# Sanitizer builds: QV_SANITIZE is a comma-separated list handed to -fsanitize.
if(QV_SANITIZE)
  qv_sanitizer_flags(${QV_SANITIZE} qv_sanitize_compile qv_sanitize_link)
  add_compile_options(${qv_sanitize_compile})
  add_link_options(${qv_sanitize_link})
endif()
