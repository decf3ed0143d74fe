#pragma once

// Loading the hub library at run time. The portable code calls the three functions below; each
// platform supplies the primitives in one small file. Tests may put a table of primitives of
// their own in place (fake entry points, an absent file); production code keeps the platform's.

#include <string>
#include <string_view>

#include "platform/LibraryFormat.h"

namespace Tolvar::platform {

/// The three primitives of dynamic loading. `open` returns null when no library was loaded,
/// `symbol` returns null for a missing export, `close` releases a library from `open`.
struct LoaderPrimitives {
    void* (*open)(const wchar_t* fileName);
    void* (*symbol)(void* library, const char* exportName);
    void (*close)(void* library);
};

/// The platform's own loader.
const LoaderPrimitives& systemLoader();

/// Replaces the loader; null puts the platform's own back. The table must outlive its use.
void setLoader(const LoaderPrimitives* loader);

void* openLibrary(const wchar_t* fileName);
void* resolveSymbol(void* library, const char* exportName);
void closeLibrary(void* library);

/// Why the last openLibrary loaded nothing, in the loader's words (UTF-8); empty after one that
/// loaded its file, or when the loader gave no reason.
std::string lastOpenError();
/// What the header of the file that the last openLibrary found but could not load says it was
/// built for; unknown when that load found no such file, or loaded its file.
LibraryFormat lastOpenFormat();
/// For the primitives: the reason a failed `open` gives, and the format of the file it tried
/// when there was one.
void recordOpenError(std::string reason, LibraryFormat found = {});

/// The file name of the conductor library on this platform, as texts name it: "tolvar.dll",
/// "libtolvar.so".
const char* conductorLibraryName();

/// Whether `path` names a file on its own, whatever the working directory: on POSIX it starts
/// at the root; on Windows it has a drive and a root (C:\...) or is a UNC path (\\server\...).
bool isFullPath(std::wstring_view path);

}  // namespace Tolvar::platform
