# qv_add_gtest(NAME <target> SOURCES <files...> [LIBS <libs...>] [LABELS <labels...>])
#
# Builds one GoogleTest executable and registers its tests with CTest. Every test process runs
# through tests/with_fresh_home.sh, so HOME is a new temporary folder and nothing is written
# into a real home. Label concurrency tests "concurrency": the ThreadSanitizer build runs those.
include(GoogleTest)

function(qv_add_gtest)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main
                        Threads::Threads QV::warnings)
  set_target_properties(${ARG_NAME} PROPERTIES
    CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/with_fresh_home.sh)
  # A list value would be split into separate property arguments: keep it one value.
  string(REPLACE ";" "\\;" labels "${ARG_LABELS}")
  gtest_discover_tests(${ARG_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT 300)
endfunction()
