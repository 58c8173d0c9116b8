include_guard(GLOBAL)

# vorn_layer_root(OUT NAME DIR dir): the include root of one layer, NAME,
# whose headers are in the source folder DIR (common/os): a folder of the
# build tree (build/layers/NAME) holding DIR alone, as a link to the source
# folder, so that "DIR/x.h" is found through it and nothing else is. OUT is
# the root.
function(vorn_layer_root out name dir)
  set(root ${PROJECT_BINARY_DIR}/layers/${name})
  get_filename_component(parent ${root}/${dir} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${dir} ${root}/${dir} SYMBOLIC)
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# vorn_add_layer(NAME DIR dir [BELOW layer...] [LIBS lib...] SOURCES src...):
# the layer vorn_NAME, a static library of the SOURCES (relative to the
# current folder), compiled with its own include root and those of the
# layers BELOW it (linked PUBLIC, so theirs come along), and linked to
# LIBS. Its objects are position independent with hidden symbols: libvorn
# (lib/) is made of them, the static and the shared library alike. Every
# layer is listed in the global property VORN_LAYERS, lowest first, and its
# include root in VORN_LAYER_ROOTS.
function(vorn_add_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 L "" "DIR" "BELOW;LIBS;SOURCES")
  # A layer stands only on layers made before it: the order of the calls is
  # the order of the layers, and no two can stand on each other.
  get_property(made GLOBAL PROPERTY VORN_LAYERS)
  foreach(lower ${L_BELOW})
    if(NOT vorn_${lower} IN_LIST made)
      message(FATAL_ERROR "layer ${name}: ${lower} is not a layer below it")
    endif()
  endforeach()
  vorn_layer_root(root ${name} ${L_DIR})
  add_library(vorn_${name} STATIC ${L_SOURCES})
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
