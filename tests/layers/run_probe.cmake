# The layer rule, run as a test (cmake -P): configures a build of the
# project with the probe targets (probe.cmake) in BINARY, with the
# compilers and generator of the build under test, and builds each row's
# target: a refused row must fail to compile because its header is not
# found, a taken row must compile. The taken rows show that a refusal is the
# rule's doing, not a broken probe.
#   SOURCE BINARY GENERATOR CXX C  the project, the probe build, the tools
include(${CMAKE_CURRENT_LIST_DIR}/rows.cmake)
file(REMOVE_RECURSE ${BINARY})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_C_COMPILER=${C}
    -DVORN_LAYER_PROBE=ON -DVORN_TESTS=OFF
  RESULT_VARIABLE configured OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "the probe build did not configure:\n${out}")
endif()

set(failures "")
set(index 0)
foreach(row ${VORN_LAYER_PROBE_ROWS})
  string(REPLACE "|" ";" fields ${row})
  list(GET fields 0 layer)
  list(GET fields 1 header)
  list(GET fields 2 expected)
  execute_process(
    COMMAND ${CMAKE_COMMAND} --build ${BINARY} --target vorn_layer_probe_${index}
    RESULT_VARIABLE built OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(out MATCHES "unknown target")
    message(STATUS "${layer} includes ${header}: not in this build")
    math(EXPR index "${index} + 1")
    continue()
  endif()
  if(expected STREQUAL "taken")
    if(NOT built EQUAL 0)
      string(APPEND failures "${layer} could not include ${header}:\n${out}\n")
    endif()
  elseif(built EQUAL 0)
    string(APPEND failures "${layer} included ${header}, a header above it\n")
  else()
    # The refusal must be the header not found, not another fault.
    string(FIND "${out}" "${header}" named)
    if(named EQUAL -1 OR NOT out MATCHES "No such file|not found")
      string(APPEND failures "${layer} with ${header} failed for another cause:\n${out}\n")
    endif()
  endif()
  message(STATUS "${layer} includes ${header}: ${expected}")
  math(EXPR index "${index} + 1")
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
