# include(GoogleTest) in the Windows cross builds, whose tests run under Wine: CMake's own
# module, with gtest_discover_tests giving one test per test program instead of one per case.
#
# Under Wine every program start costs a tenth of a second or more. Run case by case, the
# suite's some 670 cases spent 90 of a run's 100 seconds starting programs; each program run
# once runs them all in a few seconds, and no program is started at build time to list its
# cases. A failing case still shows by name, in the program's output (ctest
# --output-on-failure). TEST_PREFIX, TEST_SUFFIX, TEST_FILTER, EXTRA_ARGS, WORKING_DIRECTORY
# and PROPERTIES keep their meaning; the options of the listing itself have nothing to do.

include(${CMAKE_ROOT}/Modules/GoogleTest.cmake)

function(gtest_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_PRETTY_TYPES;NO_PRETTY_VALUES"
    "TEST_PREFIX;TEST_SUFFIX;WORKING_DIRECTORY;TEST_LIST;DISCOVERY_TIMEOUT;XML_OUTPUT_DIR;DISCOVERY_MODE;TEST_FILTER"
    "EXTRA_ARGS;PROPERTIES")
  set(name ${arg_TEST_PREFIX}${target}${arg_TEST_SUFFIX})
  set(arguments ${arg_EXTRA_ARGS})
  if(arg_TEST_FILTER)
    list(PREPEND arguments "--gtest_filter=${arg_TEST_FILTER}")
  endif()
  if(NOT arg_WORKING_DIRECTORY)
    set(arg_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  add_test(NAME ${name} COMMAND ${target} ${arguments} WORKING_DIRECTORY ${arg_WORKING_DIRECTORY})
  if(arg_PROPERTIES)
    set_tests_properties(${name} PROPERTIES ${arg_PROPERTIES})
  endif()
endfunction()
