# vorn_add_test(NAME src... LIBS lib... [NEEDS target...] [LABELS label...]
#               [PROPERTIES prop value...]): one GoogleTest executable, its
# cases registered with CTest one by one. NEEDS names the programs a test
# runs (vorn_phone, vorn_ls, vorn_get), built before it; PROPERTIES go to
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
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 120 LABELS "${T_LABELS}" SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
               ${T_PROPERTIES})
endfunction()
