# cpp-httplib as the target tolvar_httplib.
#
# Debian's libcpp-httplib-dev splits the library: its httplib.h declares, and libcpp-httplib.so
# (built with OpenSSL, zlib and Brotli) implements; pkg-config gives the matching flags. A
# Windows build has no such library, so it compiles the same release from its single header,
# taken from Debian's source package of that version with its patches applied
# (scripts/fetch-httplib-source puts it in the user's cache folder).

add_library(tolvar_httplib INTERFACE)
if(NOT WIN32)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(cpp_httplib REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
  target_link_libraries(tolvar_httplib INTERFACE PkgConfig::cpp_httplib)
  return()
endif()

if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(httplib_cache $ENV{XDG_CACHE_HOME})
else()
  set(httplib_cache $ENV{HOME}/.cache)
endif()
set(TOLVAR_HTTPLIB_HEADER_DIR ${httplib_cache}/tolvar/cpp-httplib CACHE PATH
    "Folder of cpp-httplib's single header httplib.h, for the Windows build")
if(NOT EXISTS ${TOLVAR_HTTPLIB_HEADER_DIR}/httplib.h)
  message(FATAL_ERROR "The dashboard's Windows build needs cpp-httplib's single header, and "
                      "${TOLVAR_HTTPLIB_HEADER_DIR}/httplib.h is missing: run "
                      "scripts/fetch-httplib-source, or give -DTOLVAR_HTTPLIB_HEADER_DIR=FOLDER")
endif()
# Its own folder only: the build machine's /usr/include must never reach the cross compiler.
target_include_directories(tolvar_httplib SYSTEM INTERFACE ${TOLVAR_HTTPLIB_HEADER_DIR})
target_link_libraries(tolvar_httplib INTERFACE ws2_32)
