# The targets of the layer rule's probe (-DVORN_LAYER_PROBE=ON, made by the
# test layer_rule alone): per row of rows.cmake an object library
# vorn_layer_probe_<n> of probe.cpp, which includes the row's header,
# linked to the row's layer and so compiled with its include roots alone,
# as the layer's own sources are. Left out of `all`.
include(${CMAKE_CURRENT_LIST_DIR}/rows.cmake)
set(probe_index 0)
foreach(row ${VORN_LAYER_PROBE_ROWS})
  string(REPLACE "|" ";" row ${row})
  list(GET row 0 probe_layer)
  list(GET row 1 probe_header)
  # A program left out of this build (vorn_mount without libfuse3) has
  # no rows to prove.
  if(NOT TARGET vorn_${probe_layer})
    math(EXPR probe_index "${probe_index} + 1")
    continue()
  endif()
  add_library(vorn_layer_probe_${probe_index} OBJECT EXCLUDE_FROM_ALL
    ${CMAKE_CURRENT_LIST_DIR}/probe.cpp)
  target_link_libraries(vorn_layer_probe_${probe_index} PRIVATE vorn_${probe_layer})
  target_compile_definitions(vorn_layer_probe_${probe_index} PRIVATE
    VORN_PROBE_HEADER="${probe_header}")
  math(EXPR probe_index "${probe_index} + 1")
endforeach()
