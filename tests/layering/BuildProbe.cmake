# Builds one layering probe and checks how it went: EXPECT "builds", or "fails" on the include
# named INCLUDE (and on nothing else).
#
#   cmake -DBUILD=<build tree> -DCONFIG=<config> -DTARGET=<probe> -DINCLUDE=<header> -DEXPECT=builds|fails -P BuildProbe.cmake

set(config)
if(CONFIG)
  set(config --config ${CONFIG})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} ${config} --target ${TARGET}
                RESULT_VARIABLE code OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(EXPECT STREQUAL "builds")
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "${TARGET}, which includes ${INCLUDE}, did not build:\n${output}")
  endif()
  return()
endif()

if(code EQUAL 0)
  message(FATAL_ERROR "${TARGET} built, though it includes ${INCLUDE}, which its layer may not see")
endif()
# GCC: "fatal error: isp/Crc8.h: No such file or directory"; clang: "'isp/Crc8.h' file not found".
string(FIND "${output}" "${INCLUDE}: No such file or directory" gcc_says)
string(FIND "${output}" "'${INCLUDE}' file not found" clang_says)
if(gcc_says EQUAL -1 AND clang_says EQUAL -1)
  message(FATAL_ERROR "${TARGET} failed, but not because ${INCLUDE} was out of its reach:\n${output}")
endif()
message(STATUS "${TARGET} fails as it must: ${INCLUDE} is out of its layer's reach")
