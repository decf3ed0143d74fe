# Header-only packages of the build machine for a cross build. Their own package files point at
# /usr/include, which must never reach the cross compiler (the build machine's C library lives
# there), so only the package's own header folder is linked into a folder of this build and
# offered from there.
#   tolvar_header_only_package(<target> <header folder under /usr/include> <marker header>)
function(tolvar_header_only_package target folder marker)
  if(TARGET ${target})
    return()
  endif()
  set(host_include /usr/include)
  if(NOT EXISTS ${host_include}/${folder}/${marker})
    message(FATAL_ERROR "${host_include}/${folder}/${marker} is missing: install the build "
                        "machine's development package of ${target}")
  endif()
  set(staged ${CMAKE_BINARY_DIR}/cross-include/${folder})
  get_filename_component(staged_parent ${staged} DIRECTORY)
  file(MAKE_DIRECTORY ${staged_parent})
  if(NOT EXISTS ${staged})
    file(CREATE_LINK ${host_include}/${folder} ${staged} SYMBOLIC)
  endif()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/cross-include)
endfunction()
