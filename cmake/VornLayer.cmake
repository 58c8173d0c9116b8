include_guard(GLOBAL)

# vorn_layer_root(OUT NAME DIR dir [PRIVATE header...]): the include root of
# one layer, NAME, whose headers are in the source folder DIR (common/os): a
# folder of the build tree (build/layers/NAME) holding DIR alone, as a link
# to the source folder, so that "DIR/x.h" is found through it and nothing
# else is. OUT is the root. With PRIVATE headers (the layer's own, for its
# sources alone) DIR there is a folder of links to each of its other
# headers instead, made anew at each configure and whenever the headers of
# the source folder change.
function(vorn_layer_root out name dir)
  cmake_parse_arguments(PARSE_ARGV 3 R "" "" "PRIVATE")
  set(root ${PROJECT_BINARY_DIR}/layers/${name})
  set(source ${PROJECT_SOURCE_DIR}/${dir})
  set(link ${root}/${dir})
  get_filename_component(parent ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT R_PRIVATE)
    # A folder of links an earlier configure made, when the layer had
    # private headers then (removing it removes the links alone).
    if(IS_DIRECTORY ${link} AND NOT IS_SYMLINK ${link})
      file(REMOVE_RECURSE ${link})
    endif()
    file(CREATE_LINK ${source} ${link} SYMBOLIC)
    set(${out} ${root} PARENT_SCOPE)
    return()
  endif()
  # Never a link to the source folder here: the links below would go into it.
  if(IS_SYMLINK ${link})
    file(REMOVE ${link})
  endif()
  file(MAKE_DIRECTORY ${link})
  file(GLOB stale ${link}/*)
  if(stale)
    file(REMOVE ${stale})
  endif()
  file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${source} ${source}/*.h)
  list(REMOVE_ITEM headers ${R_PRIVATE})
  foreach(header ${headers})
    file(CREATE_LINK ${source}/${header} ${link}/${header} SYMBOLIC)
  endforeach()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# vorn_add_layer(NAME DIR dir [BELOW layer...] [LIBS lib...]
#                [PRIVATE_HEADERS header...] SOURCES src...):
# the layer vorn_NAME, a static library of the SOURCES (relative to the
# current folder), compiled with its own include root and those of the
# layers BELOW it (linked PUBLIC, so theirs come along), and linked to
# LIBS. PRIVATE_HEADERS (names in DIR) are left out of the root the layers
# above it see; its own sources reach them through a root of their own
# (build/layers/NAME.own). Its objects are position independent with hidden symbols: libvorn
# (lib/) is made of them, the static and the shared library alike. Every
# layer is listed in the global property VORN_LAYERS, lowest first, and its
# include root in VORN_LAYER_ROOTS.
function(vorn_add_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 L "" "DIR" "BELOW;LIBS;PRIVATE_HEADERS;SOURCES")
  # A layer stands only on layers made before it: the order of the calls is
  # the order of the layers, and no two can stand on each other.
  get_property(made GLOBAL PROPERTY VORN_LAYERS)
  foreach(lower ${L_BELOW})
    if(NOT vorn_${lower} IN_LIST made)
      message(FATAL_ERROR "layer ${name}: ${lower} is not a layer below it")
    endif()
  endforeach()
  vorn_layer_root(root ${name} ${L_DIR} PRIVATE ${L_PRIVATE_HEADERS})
  add_library(vorn_${name} STATIC ${L_SOURCES})
  if(L_PRIVATE_HEADERS)
    vorn_layer_root(own ${name}.own ${L_DIR})
    target_include_directories(vorn_${name} BEFORE PRIVATE ${own})
  endif()
  set_target_properties(vorn_${name} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(vorn_${name} PUBLIC $<BUILD_INTERFACE:${root}>)
  list(TRANSFORM L_BELOW PREPEND vorn_)
  target_link_libraries(vorn_${name} PUBLIC ${L_BELOW} ${L_LIBS})
  set_property(GLOBAL APPEND PROPERTY VORN_LAYERS vorn_${name})
  set_property(GLOBAL APPEND PROPERTY VORN_LAYER_ROOTS ${root})
endfunction()
