# The test libraries and vorn_add_test.
#
# vorn_test_wire: the OBEX wire format for tests, the benchmark runner and
# the fuzz oracles (tests/support/wire.h). vorn_test_harness: the clock, pty
# pairs, bounded child processes, the emulated phone, running a program
# (tests/support/harness.h). Both stand apart from the project's libraries,
# so they are defined here, for every build (also without the tests).
add_library(vorn_test_wire STATIC ${PROJECT_SOURCE_DIR}/tests/support/wire.cpp)
target_include_directories(vorn_test_wire PUBLIC ${PROJECT_SOURCE_DIR})

add_library(vorn_test_harness STATIC ${PROJECT_SOURCE_DIR}/tests/support/harness.cpp)
target_include_directories(vorn_test_harness PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_definitions(vorn_test_harness PRIVATE VORN_PHONE_PATH="$<TARGET_FILE:vorn_phone>")
target_link_libraries(vorn_test_harness PUBLIC util)

# The kinds of test; `ctest -L unit` is the fast suite.
#   unit         in-process tests (no program or phone started)
#   program      tests that start the emulated phone or the programs
#   faults       the fault table (waits of up to ~20 s a row, run side by side)
#   integration  against a real OBEX server (obexftpd)
#   bench        the benchmark runner in quick mode
#   build        configures and compiles a probe build of its own
set(VORN_TEST_LABELS unit program faults integration bench build)
# The bound on one test case of each kind, in seconds: a hang fails there.
set(VORN_TEST_TIMEOUT_unit 60)
set(VORN_TEST_TIMEOUT_program 120)
set(VORN_TEST_TIMEOUT_faults 240)
set(VORN_TEST_TIMEOUT_integration 120)
set(VORN_TEST_TIMEOUT_bench 120)
set(VORN_TEST_TIMEOUT_build 240)
set(VORN_TEST_TIMEOUT_unlabelled 120)
# Started first when tests run side by side: the kinds that wait longest.
set(VORN_TEST_COST_faults 20)
set(VORN_TEST_COST_integration 5)
set(VORN_TEST_COST_build 10)

# vorn_test_properties(OUT NAME [LABEL]): the CTest properties of a test of
# this kind. No label is a warning and gives the label "unlabelled", so that
# the test is left out of `ctest -L unit`; a label that is not one of
# VORN_TEST_LABELS, or more than one, is an error (the kinds exclude each
# other).
function(vorn_test_properties out name)
  set(label ${ARGN})
  list(LENGTH label count)
  if(count EQUAL 0)
    message(WARNING "test ${name} has no LABELS: give it one of ${VORN_TEST_LABELS}")
    set(label unlabelled)
  elseif(count GREATER 1)
    message(FATAL_ERROR "test ${name}: one label of ${VORN_TEST_LABELS}, not ${label}")
  elseif(NOT label IN_LIST VORN_TEST_LABELS)
    message(FATAL_ERROR "test ${name}: unknown label ${label} (not one of ${VORN_TEST_LABELS})")
  endif()
  set(props TIMEOUT ${VORN_TEST_TIMEOUT_${label}} LABELS ${label})
  if(DEFINED VORN_TEST_COST_${label})
    list(APPEND props COST ${VORN_TEST_COST_${label}})
  endif()
  if(VORN_SANITIZE)
    list(APPEND props ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp")
  endif()
  set(${out} ${props} PARENT_SCOPE)
endfunction()

# vorn_add_test(NAME src... LIBS lib... [NEEDS target...] [LABELS label]
#               [PROPERTIES prop value...]): one GoogleTest executable, its
# cases registered with CTest one by one. NEEDS names the programs a test
# runs (vorn_phone, vorn_ls, vorn_get), built before it; LABELS is its kind
# (one of VORN_TEST_LABELS, which also sets its bound); PROPERTIES go to
# every case (e.g. RESOURCE_LOCK). A case that skips itself shows as skipped.
function(vorn_add_test name)
  cmake_parse_arguments(T "" "" "LIBS;LABELS;NEEDS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vorn_test_support GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VORN_PHONE_PATH="$<TARGET_FILE:vorn_phone>"
    VORN_LS_PATH="$<TARGET_FILE:vorn_ls>"
    VORN_GET_PATH="$<TARGET_FILE:vorn_get>"
    VORN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(T_NEEDS)
    add_dependencies(${name} ${T_NEEDS})
  endif()
  vorn_test_properties(props ${name} ${T_LABELS})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30
    PROPERTIES ${props} SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" ${T_PROPERTIES})
endfunction()
