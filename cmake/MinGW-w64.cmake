# Shared part of the MinGW-w64 toolchain files; each sets TOLVAR_MINGW_ARCH (x86_64 or i686)
# first. The posix-threads flavour of the compiler is used, for std::thread and std::mutex.
#
# x86_64: the C and C++ runtimes (libgcc, libstdc++, winpthread) are linked statically into
# every program and DLL, so tolvar.dll, RhHubAPI.dll and the tools depend on system DLLs only:
# they run from any folder, under Wine without a WINEPATH, and a DLL loaded by full path from a
# folder of its own finds everything it needs. An exception thrown in tolvar.dll is caught in
# tolvar.exe all the same, since 64-bit Windows unwinds every module by the tables the system
# keeps.
#
# i686: 32-bit code unwinds by the DWARF tables that each module registers with its unwinder,
# in libgcc. A module linked with a copy of its own knows only its own frames, and an exception
# thrown in tolvar.dll and meant for tolvar.exe (or a host) ends the process in
# std::terminate. So every module of the 32-bit build uses the one shared unwinder,
# libgcc_s_dw2-1.dll, and with it the shared libwinpthread-1.dll that it needs; libstdc++ stays
# static. The two DLLs lie beside every program of the build and ship in bin\ of the zip
# (TOLVAR_MINGW_RUNTIME_DLLS, cmake/MinGW-runtime.cmake).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${TOLVAR_MINGW_ARCH})

set(TOLVAR_MINGW_TRIPLET ${TOLVAR_MINGW_ARCH}-w64-mingw32)
set(CMAKE_C_COMPILER ${TOLVAR_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOLVAR_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TOLVAR_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TOLVAR_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Packages for the target, found by the usual find_package calls: GoogleTest built from source,
# and the header-only libraries of the build machine (nlohmann-json, CLI11) offered without the
# rest of /usr/include. See cross-packages/.
set(GTest_DIR ${CMAKE_CURRENT_LIST_DIR}/cross-packages/GTest)
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/cross-packages/nlohmann_json)
set(CLI11_DIR ${CMAKE_CURRENT_LIST_DIR}/cross-packages/CLI11)

if(TOLVAR_MINGW_ARCH STREQUAL "i686")
  set(tolvar_mingw_runtime "-static-libstdc++ -shared-libgcc")
  set(TOLVAR_MINGW_RUNTIME_DLLS libgcc_s_dw2-1.dll libwinpthread-1.dll)
else()
  set(tolvar_mingw_runtime "-static")
  set(TOLVAR_MINGW_RUNTIME_DLLS "")
endif()
set(CMAKE_EXE_LINKER_FLAGS_INIT "${tolvar_mingw_runtime}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${tolvar_mingw_runtime}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${tolvar_mingw_runtime}")

# CTest runs the programs under Wine (see cmake/wine-run), each GoogleTest program once with
# all its cases (cmake/wine-modules/GoogleTest.cmake says why).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
list(PREPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR}/wine-modules)
list(REMOVE_DUPLICATES CMAKE_MODULE_PATH)
