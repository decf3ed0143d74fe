# libgcrypt, for SHA-256 and Ed25519: the imported target Libgcrypt::Libgcrypt.
#
# Linux: Debian's libgcrypt20-dev, linked as the shared library it is.
# Windows: Debian's libgcrypt-mingw-w64-dev (with libgpg-error-mingw-w64-dev), which installs
# both architectures under /usr/<triplet>, the root the MinGW toolchain files search. Its
# static libraries are linked, like the C and C++ runtimes, so the tool needs no DLL of its
# own beside it.
if(TARGET Libgcrypt::Libgcrypt)
  return()
endif()

find_path(LIBGCRYPT_INCLUDE_DIR gcrypt.h)
if(WIN32)
  find_library(LIBGCRYPT_LIBRARY NAMES libgcrypt.a)
  find_library(LIBGPG_ERROR_LIBRARY NAMES libgpg-error.a)
  set(libgcrypt_package libgcrypt-mingw-w64-dev)
else()
  find_library(LIBGCRYPT_LIBRARY NAMES gcrypt)
  set(LIBGPG_ERROR_LIBRARY "")
  set(libgcrypt_package libgcrypt20-dev)
endif()
if(NOT LIBGCRYPT_INCLUDE_DIR OR NOT LIBGCRYPT_LIBRARY OR (WIN32 AND NOT LIBGPG_ERROR_LIBRARY))
  message(FATAL_ERROR "libgcrypt is missing: install ${libgcrypt_package} (scripts/install-deps does)")
endif()

add_library(Libgcrypt::Libgcrypt UNKNOWN IMPORTED GLOBAL)
set_target_properties(Libgcrypt::Libgcrypt PROPERTIES
  IMPORTED_LOCATION ${LIBGCRYPT_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${LIBGCRYPT_INCLUDE_DIR})
if(WIN32)
  # libgpg-error's sockets and libgcrypt's random source take these system libraries.
  set_property(TARGET Libgcrypt::Libgcrypt PROPERTY
    INTERFACE_LINK_LIBRARIES ${LIBGPG_ERROR_LIBRARY} ws2_32 advapi32)
endif()
