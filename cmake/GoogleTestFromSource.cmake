# GoogleTest and GoogleMock for a cross build: no build for the target is packaged, so they are
# built from Debian's source package (googletest, in /usr/src/googletest) as part of the build.
# Gives the same targets as find_package(GTest): GTest::gtest, GTest::gtest_main, GTest::gmock
# and GTest::gmock_main.

set(TOLVAR_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
if(NOT EXISTS ${TOLVAR_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${TOLVAR_GTEST_SOURCE_DIR} "
                      "(Debian package googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
# Its own sources are not held to this project's warning flags.
get_directory_property(tolvar_saved_compile_options COMPILE_OPTIONS)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
add_subdirectory(${TOLVAR_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${tolvar_saved_compile_options}")
