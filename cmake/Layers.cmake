# The layers of libtolvar and of the tool, each a target of its own. A layer's sources see the
# headers of their own folders and what the layers they use expose, nothing more: a file that
# includes past its layer does not compile. DESIGN.md draws the picture; the top-level
# CMakeLists.txt and the front ends' own name the layers.
#
# Headers keep their paths relative to the repository root (#include "job/Jobs.h"). For each
# layer the build writes two folders of forwarding headers under build/layers/<target>/: `own`,
# one for every header of the layer's folders, on the include path of its own sources; and
# `exposed`, one for each header the layers above may include, on theirs. A forwarding header
# holds nothing but an #include of the real file by its full path, so the compiler's messages
# and the dependency files name the file in the source tree, and an edit there rebuilds what
# uses it. The folders follow the source tree at every build: a header added to a layer's folder
# is forwarded for its own sources, and one that leaves a list is taken away.

# Writes into `folder` a forwarding header for each header named after it (paths relative to the
# repository root) and removes any other header found there. A header that stays the same is not
# written again, so nothing is rebuilt for it.
function(tolvar_forward_headers folder)
  set(wanted ${ARGN})
  file(GLOB_RECURSE present RELATIVE ${folder} ${folder}/*.h)
  foreach(header IN LISTS present)
    if(NOT header IN_LIST wanted)
      file(REMOVE ${folder}/${header})
    endif()
  endforeach()
  foreach(header IN LISTS wanted)
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${header})
      message(FATAL_ERROR "${header}, named for ${folder}, is not in the source tree")
    endif()
    file(CONFIGURE OUTPUT ${folder}/${header}
         CONTENT "#pragma once\n#include \"${PROJECT_SOURCE_DIR}/${header}\"\n")
  endforeach()
endfunction()

# tolvar_layer_includes(<target> FOLDERS <folder>... EXPOSES <header>... | ALL)
#
# Gives `target` the include folders of a layer made of the source folders FOLDERS: its own
# sources see every header of those folders; a target that links it sees the headers EXPOSES
# names (each in one of FOLDERS), or all of them with ALL.
function(tolvar_layer_includes target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "FOLDERS;EXPOSES")
  set(own)
  foreach(folder IN LISTS arg_FOLDERS)
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${folder}/*.h)
    list(APPEND own ${headers})
  endforeach()
  if(arg_EXPOSES STREQUAL "ALL")
    set(exposed ${own})
  else()
    set(exposed ${arg_EXPOSES})
    foreach(header IN LISTS exposed)
      if(NOT header IN_LIST own)
        message(FATAL_ERROR "${target} exposes ${header}, which is none of its folders' headers")
      endif()
    endforeach()
  endif()
  set(base ${CMAKE_BINARY_DIR}/layers/${target})
  tolvar_forward_headers(${base}/own ${own})
  tolvar_forward_headers(${base}/exposed ${exposed})
  target_include_directories(${target} PRIVATE ${base}/own INTERFACE ${base}/exposed)
endfunction()

# tolvar_library_layer(<target> FOLDERS <folder>... EXPOSES <header>... USES <target>...)
#
# A layer of libtolvar: an object library of every .cpp file in FOLDERS and in their posix/ or
# windows/ subfolder (a file added there is part of the layer at the next build), compiled for
# the shared library with its symbols hidden unless marked TOLVAR_API. USES names the layers
# (and other libraries) it may use; none of them reaches the layers above it.
function(tolvar_library_layer target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "FOLDERS;EXPOSES;USES")
  set(sources)
  foreach(folder IN LISTS arg_FOLDERS)
    file(GLOB found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp
         ${PROJECT_SOURCE_DIR}/${folder}/${TOLVAR_PLATFORM}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  add_library(${target} OBJECT ${sources})
  tolvar_layer_includes(${target} FOLDERS ${arg_FOLDERS} EXPOSES ${arg_EXPOSES})
  target_link_libraries(${target} PRIVATE ${arg_USES})
  target_compile_definitions(${target} PRIVATE TOLVAR_BUILDING_LIBRARY)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  set_property(GLOBAL APPEND PROPERTY TOLVAR_LIBRARY_SOURCES ${sources})
endfunction()

# On ELF platforms the standard library's template instances would leave a shared library
# beside the symbols marked TOLVAR_API; the version script keeps to those.
function(tolvar_keep_exports_to_the_interface target)
  if(NOT WIN32 AND NOT APPLE)
    set(map ${PROJECT_SOURCE_DIR}/cmake/libtolvar.map)
    target_link_options(${target} PRIVATE "LINKER:--version-script=${map}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  endif()
endfunction()
