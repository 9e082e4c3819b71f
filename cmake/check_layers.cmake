# Fails when a simulator source includes a header of a layer above its own. The build keeps
# the link direction (each layer's library links only the ones below it); this catches the
# header-only reach-ups the linker never sees.
#   cmake -DSIM_DIR=<dir holding the layer folders> -P check_layers.cmake
# Layers, lowest first. A file may include headers of its own layer and of the layers
# before it; an include without a folder is a header next to the file.
set(LAYERS base trace core chip board world car harness debug app)

if(NOT SIM_DIR)
  message(FATAL_ERROR "check_layers: SIM_DIR not set")
endif()
get_filename_component(SIM_DIR ${SIM_DIR} ABSOLUTE)

set(bad "")
set(checked 0)
foreach(layer IN LISTS LAYERS)
  list(FIND LAYERS ${layer} rank)
  file(GLOB_RECURSE files ${SIM_DIR}/${layer}/*.hpp ${SIM_DIR}/${layer}/*.cpp ${SIM_DIR}/${layer}/*.inc
                           ${SIM_DIR}/${layer}/*.h)
  foreach(f IN LISTS files)
    math(EXPR checked "${checked} + 1")
    file(RELATIVE_PATH rel ${SIM_DIR} ${f})
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" inc "${line}")
      if(NOT inc MATCHES "/")
        continue()
      endif()
      string(REGEX REPLACE "^([^/]*)/.*" "\\1" top "${inc}")
      list(FIND LAYERS "${top}" inc_rank)
      if(inc_rank LESS 0)
        list(APPEND bad "${rel} includes \"${inc}\", which is in no layer")
      elseif(inc_rank GREATER rank)
        list(APPEND bad "${rel} (${layer}) includes \"${inc}\" of the higher layer ${top}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "check_layers: no sources under ${SIM_DIR}")
endif()
if(bad)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "check_layers: includes against the layer order (${LAYERS}):\n  ${text}")
endif()
message(STATUS "check_layers: ${checked} files, every include goes to its own layer or below")
