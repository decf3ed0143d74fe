# GoogleTest and GoogleMock for cross builds: no build for the target is packaged, so the first
# find_package(GTest) builds them from Debian's source package (googletest, in
# /usr/src/googletest) as part of this build. Gives the targets of the installed package:
# GTest::gtest, GTest::gtest_main, GTest::gmock and GTest::gmock_main.

if(NOT TARGET GTest::gtest)
  set(TOLVAR_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
  if(NOT EXISTS ${TOLVAR_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest sources in ${TOLVAR_GTEST_SOURCE_DIR}: install the Debian "
                        "package googletest")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  # Its sources are not held to this project's warning flags.
  get_directory_property(tolvar_caller_compile_options COMPILE_OPTIONS)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
  add_subdirectory(${TOLVAR_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${tolvar_caller_compile_options}")
endif()
set(GTest_FOUND TRUE)
