# The MinGW run-time DLLs that the programs of a Windows build need beside them: none for
# x86_64, whose runtimes are linked in; for i686 the shared unwinder and the threads library it
# needs (TOLVAR_MINGW_RUNTIME_DLLS, set by cmake/MinGW-w64.cmake, which says why).
#
#   TOLVAR_RUNTIME_DLL_FILES             their full paths, as the compiler finds them
#   tolvar_runtime_dlls_beside(FOLDER)   copies them into FOLDER at build time, for the programs
#                                        that run from there

set(TOLVAR_RUNTIME_DLL_FILES)
foreach(dll IN LISTS TOLVAR_MINGW_RUNTIME_DLLS)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE dll_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${dll_path}" OR NOT EXISTS "${dll_path}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not find ${dll}, which the programs of this build need")
  endif()
  file(REAL_PATH "${dll_path}" dll_path)
  list(APPEND TOLVAR_RUNTIME_DLL_FILES ${dll_path})
endforeach()

function(tolvar_runtime_dlls_beside folder)
  if(NOT TOLVAR_RUNTIME_DLL_FILES)
    return()
  endif()
  string(MD5 key "${folder}")
  add_custom_target(tolvar_runtime_dlls_${key} ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${TOLVAR_RUNTIME_DLL_FILES} ${folder}
    COMMENT "MinGW run-time DLLs beside the programs in ${folder}")
endfunction()
