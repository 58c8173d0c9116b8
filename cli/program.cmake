include_guard(GLOBAL)
include(${PROJECT_SOURCE_DIR}/cmake/VornLayer.cmake)

# One program folder: its operations in the library vorn_<name>_lib (so the
# tests can drive them directly) on top of vorn_cli and the LIBS given,
# main.cpp the program vorn_<name>, built into build/bin (every program and
# the emulated phone at hand there), installed with its manual page. The
# folder's own headers ("get/getter.h") are reached through an include root
# of their own, as a layer's are.
# A manual page man/PAGE.1, gzipped as Debian wants it (gzip -9n: the same
# bytes on every build), installed in COMPONENT.
find_program(VORN_GZIP gzip REQUIRED)
function(vorn_install_man page component)
  set(gz ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/${page}.1 ${PROJECT_BINARY_DIR}/man/${page}.1
    COMMAND ${VORN_GZIP} -9nf ${PROJECT_BINARY_DIR}/man/${page}.1
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}.1 VERBATIM)
  add_custom_target(${page}_man ALL DEPENDS ${gz})
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()

function(vorn_add_program name source)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "LIBS")
  vorn_layer_root(root ${name} ${name})
  add_library(vorn_${name}_lib STATIC ${source})
  target_include_directories(vorn_${name}_lib PUBLIC ${root})
  target_link_libraries(vorn_${name}_lib PUBLIC vorn_cli ${arg_LIBS})
  add_executable(vorn_${name} main.cpp)
  target_link_libraries(vorn_${name} PRIVATE vorn_${name}_lib)
  set_target_properties(vorn_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  install(TARGETS vorn_${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
  vorn_install_man(vorn_${name} programs)
endfunction()
