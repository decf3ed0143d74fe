# Cross build for 64-bit Windows with MinGW-w64 (Debian: g++-mingw-w64-x86-64-posix); the
# tests run under Wine (wine64).
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(TOLVAR_MINGW_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/MinGW-w64.cmake)
