# qv_add_gtest(NAME <target> SOURCES <files...> [LIBS <libs...>] [LABELS <labels...>])
#
# Builds one GoogleTest executable and registers its tests with CTest. Every test process runs
# through tests/with_fresh_home.sh, so HOME is a new temporary folder and nothing is written
# into a real home. Label concurrency tests "concurrency": the ThreadSanitizer build runs those.
# Every test links the tests' common support (tests/common, `qv_test_common`).
include(GoogleTest)

function(qv_add_gtest)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} qv_test_common GTest::gtest
                        GTest::gtest_main Threads::Threads QV::warnings)
  set_target_properties(${ARG_NAME} PROPERTIES
    CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/with_fresh_home.sh)
  gtest_discover_tests(${ARG_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
  # Labels are applied after discovery, to the list of test names it leaves: passed through its
  # PROPERTIES, a second label would be read as a property name and lost. (Discovery leaves
  # names with square brackets out of that list; such tests get no label.)
  if(ARG_LABELS)
    set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_labels.cmake")
    file(WRITE "${labels_file}"
      "if(${ARG_NAME}_TESTS)\n"
      "  set_tests_properties(\${${ARG_NAME}_TESTS} PROPERTIES LABELS [==[${ARG_LABELS}]==])\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
  endif()
endfunction()
