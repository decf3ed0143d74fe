# Compares the symbols a build of libtolvar exports with the list of its interface, and names
# every symbol that is new or missing.
#
#   cmake -DLIBRARY=<libtolvar.so or tolvar.dll> -DLIST=<exported-symbols.txt> -DPLATFORM=linux|windows
#         -DNM=<nm> -DOBJDUMP=<objdump> -DCXXFILT=<c++filt> -P CheckExports.cmake
#
# Linux: the defined dynamic symbols (nm -D --defined-only, demangled). Windows: the DLL's
# export table (objdump -p), demangled with c++filt. Each symbol counts by its name alone,
# without its parameters and ABI tags, so that the list reads alike on both platforms and a
# changed signature needs no new line; overloads share a line.

if(PLATFORM STREQUAL "windows")
  execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE code)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${LIBRARY} failed")
  endif()
  # The name table follows "[Ordinal/Name Pointer] Table" as lines "\t[   4] _ZN6Tolvar...".
  string(FIND "${dump}" "[Ordinal/Name Pointer] Table" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${LIBRARY} has no export table")
  endif()
  string(SUBSTRING "${dump}" ${at} -1 dump)
  string(FIND "${dump}" "\n\n" end)  # the table ends at the first empty line
  string(SUBSTRING "${dump}" 0 ${end} dump)
  string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" entries "${dump}")
  set(mangled)
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${entry}")
    list(APPEND mangled "${name}")
  endforeach()
  list(JOIN mangled "\n" mangled)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/exports-mangled.txt "${mangled}\n")
  # -n: an export table names C++ symbols as mangled, without the leading underscore that the
  # i686 tools otherwise expect to strip first.
  execute_process(COMMAND ${CXXFILT} -n INPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/exports-mangled.txt
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE code)
else()
  execute_process(COMMAND ${NM} -D --defined-only -C ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE code)
  # "0000000000013dd0 T Tolvar::SetConsoleSink(...)": the name after the address and the type.
  string(REGEX REPLACE "(^|\n)[0-9a-fA-F]+ [A-Za-z] " "\\1" symbols "${symbols}")
endif()
if(NOT code EQUAL 0)
  message(FATAL_ERROR "cannot read the symbols of ${LIBRARY}")
endif()

# A name without its parameters: everything from the parenthesis that opens them, and the ABI
# tags ("[abi:cxx11]"). Semicolons would split the CMake list, and no symbol of ours has one.
string(REPLACE ";" "" symbols "${symbols}")
string(REPLACE "\n" ";" symbols "${symbols}")
set(exported)
foreach(symbol IN LISTS symbols)
  string(REGEX REPLACE "\\[abi:[a-z0-9]+\\]" "" symbol "${symbol}")
  string(REGEX REPLACE "\\(.*$" "" symbol "${symbol}")
  string(STRIP "${symbol}" symbol)
  if(symbol)
    list(APPEND exported "${symbol}")
  endif()
endforeach()
list(REMOVE_DUPLICATES exported)

# The list: one name a line; "#" starts a comment; a line "[windows] name" or "[linux] name"
# holds on that platform only.
file(STRINGS ${LIST} lines)
set(listed)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "#.*$" "" line "${line}")
  string(STRIP "${line}" line)
  if(line MATCHES "^\\[([a-z]+)\\] +(.+)$")
    if(NOT CMAKE_MATCH_1 STREQUAL PLATFORM)
      continue()
    endif()
    set(line "${CMAKE_MATCH_2}")
  endif()
  if(line)
    list(APPEND listed "${line}")
  endif()
endforeach()

set(new ${exported})
list(REMOVE_ITEM new ${listed})
set(missing ${listed})
list(REMOVE_ITEM missing ${exported})
if(new OR missing)
  set(report "${LIBRARY} does not export what ${LIST} lists.")
  if(new)
    list(SORT new)
    list(JOIN new "\n  " text)
    string(APPEND report "\nExported but not listed (new, or internals that leave the library: mark them "
                         "TOLVAR_API only if they are part of the interface, then list them):\n  ${text}")
  endif()
  if(missing)
    list(SORT missing)
    list(JOIN missing "\n  " text)
    string(APPEND report "\nListed but not exported (gone, renamed or no longer TOLVAR_API):\n  ${text}")
  endif()
  message(FATAL_ERROR "${report}")
endif()
list(LENGTH exported count)
message(STATUS "${LIBRARY} exports the ${count} names of ${LIST}")
