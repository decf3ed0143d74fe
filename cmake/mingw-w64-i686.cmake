# Cross build for 32-bit Windows with MinGW-w64 (Debian: g++-mingw-w64-i686-posix), the build
# that a 32-bit vendor library needs. Its tests run under a 32-bit Wine (Debian: wine32, of the
# i386 architecture), in a 32-bit prefix of its own (cmake/wine-run).
#   cmake -S . -B build-windows-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
set(TOLVAR_MINGW_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/MinGW-w64.cmake)
