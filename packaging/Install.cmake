# What `cmake --install` puts where, in three components:
#
#   runtime      libtolvar.so.0 (tolvar.dll), the tool tolvar, its man pages and bash completion,
#                the JSON Schemas of its documents
#   development  the headers under include/tolvar/, the link library, the CMake package
#                (find_package(Tolvar CONFIG) -> Tolvar::tolvar) and tolvar.pc
#   simulator    the hub simulator RhHubAPI.dll beside libtolvar, its bench tool rhhub-sim and
#                its firmware tool rhhub-mkfw, with their man pages; opt-in: only `cmake --install BUILD --component simulator` (or its
#                package) installs it, since a simulator where the vendor's library belongs
#                would stand in for the real hub
#
# Headers keep the paths they have in the source tree below include/tolvar/, so a host writes
# #include "conductor/ManagedConductor.h" with that folder on its include path (the CMake
# package and tolvar.pc put it there), or #include <tolvar/capi/tolvar.h>.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
include(${CMAKE_CURRENT_LIST_DIR}/HelpPages.cmake)

set(TOLVAR_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/tolvar)
set(TOLVAR_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tolvar)
set(TOLVAR_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/tolvar)

# --- runtime ----------------------------------------------------------------------------------
install(TARGETS tolvar EXPORT TolvarTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  INCLUDES DESTINATION ${TOLVAR_INSTALL_INCLUDEDIR} ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS tolvar_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
if(TOLVAR_RUNTIME_DLL_FILES)
  # The 32-bit Windows build's shared unwinder and its threads library (cmake/MinGW-w64.cmake).
  install(FILES ${TOLVAR_RUNTIME_DLL_FILES} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()

if(TARGET tolvar_man_pages)
  install(FILES ${TOLVAR_HELP_DIR}/tolvar.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT runtime)
  install(FILES ${TOLVAR_HELP_DIR}/tolvar-package.5.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man5
          COMPONENT runtime)
  install(FILES ${TOLVAR_HELP_DIR}/rhhub-sim.1.gz ${TOLVAR_HELP_DIR}/rhhub-mkfw.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT simulator EXCLUDE_FROM_ALL)
endif()
# The JSON Schemas of the documents the tool writes, where validators and hosts find them.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/schema/ DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/tolvar/schema
        COMPONENT runtime FILES_MATCHING PATTERN "*.schema.json")
if(TARGET tolvar_completion)
  install(FILES ${TOLVAR_COMPLETION} RENAME tolvar
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT runtime)
endif()

# --- development ------------------------------------------------------------------------------
# The headers a host may include (TOLVAR_PUBLIC_HEADERS, named beside the layers in the
# top-level CMakeLists.txt) and every header they include: the class header and the sink
# setters, the engine's entry points, the C interface and its generated version header.
foreach(header IN LISTS TOLVAR_PUBLIC_HEADERS)
  cmake_path(GET header PARENT_PATH folder)
  install(FILES ${header} DESTINATION ${TOLVAR_INSTALL_INCLUDEDIR}/${folder} COMPONENT development)
endforeach()
install(FILES ${TOLVAR_GENERATED_DIR}/capi/tolvar_version.h
        DESTINATION ${TOLVAR_INSTALL_INCLUDEDIR}/capi COMPONENT development)

install(EXPORT TolvarTargets NAMESPACE Tolvar:: DESTINATION ${TOLVAR_INSTALL_CMAKEDIR}
        COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TolvarConfig.cmake.in
  ${CMAKE_BINARY_DIR}/packaging/TolvarConfig.cmake INSTALL_DESTINATION ${TOLVAR_INSTALL_CMAKEDIR})
# Before 1.0 a new minor version may change the class's binary interface: 0.2 hosts take 0.2.x.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/TolvarConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/packaging/TolvarConfig.cmake
              ${CMAKE_BINARY_DIR}/packaging/TolvarConfigVersion.cmake
        DESTINATION ${TOLVAR_INSTALL_CMAKEDIR} COMPONENT development)

# tolvar.pc names the prefix it is installed under, which `cmake --install --prefix` and the
# package tools choose only at install time: the file is written then.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TOLVAR_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(TOLVAR_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(TOLVAR_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(TOLVAR_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
if(WIN32)
  # The zip unpacks anywhere: the prefix is where the file itself lies.
  file(RELATIVE_PATH TOLVAR_PC_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" TOLVAR_PC_PREFIX "${TOLVAR_PC_PREFIX}")
  set(TOLVAR_PC_PREFIX "\${pcfiledir}/${TOLVAR_PC_PREFIX}")
else()
  set(TOLVAR_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")  # filled in by the second pass, at install time
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/tolvar.pc.in ${CMAKE_BINARY_DIR}/packaging/tolvar.pc.in @ONLY)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(pc_folder "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  set(pc_folder "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
# Written straight to its place, so installations into other prefixes may run side by side.
install(CODE "
  set(pc_file \"\$ENV{DESTDIR}${pc_folder}/tolvar.pc\")
  message(STATUS \"Installing: \${pc_file}\")
  configure_file(\"${CMAKE_BINARY_DIR}/packaging/tolvar.pc.in\" \"\${pc_file}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pc_file}\")
" COMPONENT development)

# --- simulator (opt-in) -----------------------------------------------------------------------
# RhHubAPI.dll goes where libtolvar looks for the hub library by default: beside itself. On
# POSIX the file lies in a folder of its own, as a library that is only ever loaded by name
# does, and a link beside libtolvar leads to it.
if(WIN32)
  install(TARGETS rhhub_sim
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT simulator EXCLUDE_FROM_ALL
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}/tolvar COMPONENT simulator EXCLUDE_FROM_ALL)
else()
  install(TARGETS rhhub_sim
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/tolvar COMPONENT simulator EXCLUDE_FROM_ALL)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
  file(CREATE_LINK tolvar/RhHubAPI.dll ${CMAKE_BINARY_DIR}/packaging/RhHubAPI.dll SYMBOLIC)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/RhHubAPI.dll DESTINATION ${CMAKE_INSTALL_LIBDIR}
          COMPONENT simulator EXCLUDE_FROM_ALL)
endif()
install(TARGETS rhhub-sim rhhub-mkfw
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT simulator EXCLUDE_FROM_ALL)
