# The packages that `cpack` makes from a build; scripts/package makes them all.
#
#   Linux    tolvar_<version>_<arch>.deb: the runtime and development components (library,
#              headers, CMake package, tolvar.pc, the tool, its man page and completion)
#            tolvar-simulator_<version>_<arch>.deb: the simulator component (RhHubAPI.dll beside
#              libtolvar, rhhub-sim and rhhub-mkfw with their man pages)
#   Windows  tolvar-<version>-windows-<x86_64|x86>.zip: tolvar.exe, tolvar.dll (for x86 with the
#              GCC run-time DLLs they share), the headers, the import library, the CMake
#              package, tolvar.pc, the JSON Schemas, README.md with its docs/ pages and
#              README-Windows.txt (which zip to pick, where the vendor's RhHubAPI.dll goes); no
#              simulator
#
# They land in BUILD/packages/.

set(TOLVAR_PACKAGE_MAINTAINER "Tolvar developers <tolvar@example.org>"
    CACHE STRING "Maintainer named in the packages: name <address>")

set(CPACK_PACKAGE_NAME tolvar)
set(CPACK_PACKAGE_VENDOR "Tolvar developers")
set(CPACK_PACKAGE_CONTACT "${TOLVAR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description starts with its own summary line (CPACK_DEBIAN_*_DESCRIPTION), so
# CPACK_PACKAGE_DESCRIPTION_SUMMARY keeps its default, which CPack does not put in front of it.
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)

if(WIN32)
  # The zips are named as the hub library's message names them: windows-x86_64 and windows-x86.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(TOLVAR_WINDOWS_ARCH x86_64)
    set(TOLVAR_WINDOWS_BITS 64)
    set(TOLVAR_WINDOWS_OTHER_ARCH x86)
    set(TOLVAR_WINDOWS_OTHER_BITS 32)
  else()
    set(TOLVAR_WINDOWS_ARCH x86)
    set(TOLVAR_WINDOWS_BITS 32)
    set(TOLVAR_WINDOWS_OTHER_ARCH x86_64)
    set(TOLVAR_WINDOWS_OTHER_BITS 64)
  endif()
  # The 32-bit build's shared unwinder (cmake/MinGW-w64.cmake): listed, and what hosts need of it.
  set(TOLVAR_WINDOWS_RUNTIME_NOTE "")
  set(TOLVAR_WINDOWS_RUNTIME_ADVICE "")
  foreach(dll IN LISTS TOLVAR_MINGW_RUNTIME_DLLS)
    if(dll MATCHES "^libgcc_s")
      string(APPEND TOLVAR_WINDOWS_RUNTIME_NOTE "bin\\${dll}  the GCC unwinder that tolvar.exe and tolvar.dll share\n")
    else()
      string(APPEND TOLVAR_WINDOWS_RUNTIME_NOTE "bin\\${dll}  the threads library that the unwinder needs\n")
    endif()
  endforeach()
  if(TOLVAR_MINGW_RUNTIME_DLLS)
    set(TOLVAR_WINDOWS_RUNTIME_ADVICE
"Keep the DLLs of bin together. Windows looks for the GCC run-time that tolvar.dll needs
beside the host program, or beside tolvar.dll when the host loads it by full path with
LOAD_WITH_ALTERED_SEARCH_PATH or LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR (as Python's ctypes does).
A C++ host that catches the library's exceptions is built with MinGW-w64 and links libgcc
shared (its default; not -static or -static-libgcc), so that one unwinder serves both.
")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/README-Windows.txt.in
                 ${CMAKE_BINARY_DIR}/packaging/README-Windows.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${CMAKE_BINARY_DIR}/packaging/README-Windows.txt
          DESTINATION . COMPONENT runtime)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION docs COMPONENT runtime
          FILES_MATCHING PATTERN "*.md")

  set(CPACK_GENERATOR ZIP)
  # One archive of the whole installation, which leaves the opt-in simulator out.
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_PACKAGE_FILE_NAME tolvar-${PROJECT_VERSION}-windows-${TOLVAR_WINDOWS_ARCH})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${PROJECT_SOURCE_DIR}/README.md
          DESTINATION ${TOLVAR_INSTALL_DOCDIR} COMPONENT runtime)
  # The README's pages, where its links lead.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${TOLVAR_INSTALL_DOCDIR}/docs COMPONENT runtime
          FILES_MATCHING PATTERN "*.md")
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tolvar-simulator
          COMPONENT simulator EXCLUDE_FROM_ALL)
  # The change log as Debian keeps it: compressed, without a name or time stamp inside.
  set(changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
  add_custom_command(OUTPUT ${changelog}
    COMMAND gzip -n -9 -c ${CMAKE_CURRENT_LIST_DIR}/changelog > ${changelog}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog)
  add_custom_target(tolvar_changelog ALL DEPENDS ${changelog})
  install(FILES ${changelog} DESTINATION ${TOLVAR_INSTALL_DOCDIR} COMPONENT runtime)
  install(FILES ${changelog} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tolvar-simulator
          COMPONENT simulator EXCLUDE_FROM_ALL)

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
  set(CPACK_COMPONENTS_ALL runtime development simulator)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TOLVAR_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SOURCE tolvar)
  # Depends on the C and C++ run-time libraries as dpkg-shlibdeps finds them; the shlibs file of
  # libtolvar.so.0.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

  set(CPACK_DEBIAN_TOLVAR_PACKAGE_NAME tolvar)
  # dpkg runs ldconfig once after all packages are in, for libtolvar.so.0.
  set(CPACK_DEBIAN_TOLVAR_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/triggers)
  set(CPACK_DEBIAN_TOLVAR_DESCRIPTION
"flash and verify the firmware of chips behind a USB hub
The tool tolvar writes a firmware image into the serial flash of the chip
behind a USB hub and proves every bank of it by the chip's own CRC, checks a
flash against an image, erases banks, resets the chip, and updates the
firmware of the hub's PD device. It reaches the hub through the hub vendor's
library RhHubAPI.dll, which it loads at run time.
.
The package also holds libtolvar, the library the tool is built on, with its
C++ and C headers, its CMake package and its pkg-config file.")

  set(CPACK_DEBIAN_SIMULATOR_PACKAGE_NAME tolvar-simulator)
  # The link beside libtolvar lies in a folder ldconfig reads.
  set(CPACK_DEBIAN_SIMULATOR_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/triggers)
  # RhHubAPI.dll is loaded by its file name, never linked against: no shlibs entry.
  set(CPACK_DEBIAN_SIMULATOR_PACKAGE_GENERATE_SHLIBS OFF)
  set(CPACK_DEBIAN_SIMULATOR_PACKAGE_DEPENDS "tolvar (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_SIMULATOR_DESCRIPTION
"hub simulator that stands in for the hub vendor's library
RhHubAPI.dll from this package models USB hubs, the chip behind each with its
serial NOR flash, and the hub's PD device, strictly enough that a host which
skips a step fails as it would on a real chip. Installed beside libtolvar, it
is the hub library that tolvar loads; the vendor's real library takes its
place on a bench. rhhub-sim plugs its hubs in and out and lists them while
tools run; rhhub-mkfw writes PD firmware files for it.")
endif()

include(CPack)
if(NOT WIN32)
  cpack_add_component_group(tolvar)
  cpack_add_component_group(simulator)
  cpack_add_component(runtime GROUP tolvar)
  cpack_add_component(development GROUP tolvar)
  cpack_add_component(simulator GROUP simulator)
endif()
