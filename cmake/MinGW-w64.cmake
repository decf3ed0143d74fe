# Shared part of the MinGW-w64 toolchain files; each sets TOLVAR_MINGW_ARCH (x86_64 or i686)
# first. The posix-threads flavour of the compiler is used, for std::thread and std::mutex.
#
# The C and C++ runtimes (libgcc, libstdc++, winpthread) are linked statically into every
# program and DLL, so tolvar.dll, RhHubAPI.dll and the tools depend on system DLLs only: they
# run from any folder, under Wine without a WINEPATH, and a DLL loaded by full path from a
# folder of its own finds everything it needs.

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

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# CTest and test discovery run the programs under Wine (see cmake/wine-run).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
