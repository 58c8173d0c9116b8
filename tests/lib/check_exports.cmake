# The exports of libvorn.so against the C API: run as
#   cmake -DLIBRARY=libvorn.so -DMAP=lib/vorn.map -DHEADER=include/vorn/vorn.h
#         -DNM=nm -P check_exports.cmake
# It fails unless the functions the header declares with VORN_API, the
# global names of the version script and the symbols the library defines
# in its dynamic table (nm -D --defined-only) are the same list: no C++ or
# standard library symbol, no name of the layers (DosOpen, ...), and no API
# function left out of the map or the header; and every export carries a
# version node of the script (no symbol left at Base).
cmake_minimum_required(VERSION 3.20)
foreach(var LIBRARY MAP HEADER NM)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_exports.cmake needs -D${var}=...")
  endif()
endforeach()

# The header: "VORN_API <type> vorn_name(".
file(READ ${HEADER} header)
string(REGEX MATCHALL "VORN_API[^;(]*[ *](vorn_[a-z0-9_]+)\\(" declared "${header}")
set(api)
foreach(d ${declared})
  string(REGEX REPLACE ".*[ *](vorn_[a-z0-9_]+)\\($" "\\1" name "${d}")
  list(APPEND api ${name})
endforeach()

# The map: the names after "global:" in each node, up to its "local:" or
# its end. A comment ends at its own "*/" (a regex of CMake has no lazy
# match: no "*/" may lie inside).
file(READ ${MAP} map)
string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" map "${map}")
string(REGEX MATCHALL "global:[^}]*" globals "${map}")
set(mapped)
foreach(block ${globals})
  string(REGEX REPLACE "^global:" "" block "${block}")
  string(REGEX REPLACE "local:.*" "" block "${block}")
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" names "${block}")
  list(APPEND mapped ${names})
endforeach()

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE nm_out RESULT_VARIABLE nm_rc)
if(NOT nm_rc EQUAL 0)
  message(FATAL_ERROR "${NM} -D --defined-only ${LIBRARY} failed (${nm_rc})")
endif()
string(REPLACE "\n" ";" lines "${nm_out}")
string(REGEX MATCHALL "(VORN_[0-9.]+) *{" nodes "${map}")
string(REGEX REPLACE " *{" "" nodes "${nodes}")
set(exported)
set(unversioned)
foreach(line ${lines})
  # "ADDRESS TYPE NAME", the name with a version after '@' when it has one.
  # A version node itself shows as an absolute symbol (type A) of its name.
  if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^@ ]+)(@@?([A-Za-z0-9_.]+))?")
    set(name ${CMAKE_MATCH_2})
    set(node "${CMAKE_MATCH_4}")
    if(CMAKE_MATCH_1 STREQUAL "A" AND name IN_LIST nodes)
      continue()
    endif()
    list(APPEND exported ${name})
    if(NOT node IN_LIST nodes)
      list(APPEND unversioned ${name})
    endif()
  endif()
endforeach()
if(nodes STREQUAL "")
  message(FATAL_ERROR "${MAP} names no version node (VORN_x.y { ... })")
endif()

foreach(list api mapped exported)
  list(REMOVE_DUPLICATES ${list})
  list(SORT ${list})
endforeach()
if(api STREQUAL "")
  message(FATAL_ERROR "no VORN_API function found in ${HEADER}")
endif()

set(failures)
foreach(pair "header;api" "version script;mapped" "library;exported")
  list(GET pair 0 what)
  list(GET pair 1 var)
  if(NOT "${${var}}" STREQUAL "${api}")
    set(extra ${${var}})
    list(REMOVE_ITEM extra ${api})
    set(absent ${api})
    list(REMOVE_ITEM absent ${${var}})
    list(APPEND failures "the ${what} has [${extra}] beyond the API and lacks [${absent}]")
  endif()
endforeach()
if(unversioned)
  list(APPEND failures "[${unversioned}] carry no version node of ${nodes}")
endif()
if(failures)
  string(REPLACE ";" "\n  " failures "${failures}")
  message(FATAL_ERROR "libvorn's exports differ from its C API:\n  ${failures}")
endif()
list(LENGTH api count)
message(STATUS "libvorn exports the ${count} functions of its C API and nothing else")
