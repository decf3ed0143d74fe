# Cross build for 32-bit Windows with MinGW-w64 (Debian: g++-mingw-w64-i686-posix), the build
# that a 32-bit vendor library needs. Running its tests takes a 32-bit Wine (wine32).
#   cmake -S . -B build-windows-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
set(TOLVAR_MINGW_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/MinGW-w64.cmake)
# Tests are listed when CTest runs them, not after each link: a 64-bit-only Wine cannot start
# the 32-bit programs, and the build must not depend on it.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
