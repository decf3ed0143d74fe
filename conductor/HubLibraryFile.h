#pragma once

// Which file the conductor binds as the hub library. By default the bare name RhHubAPI.dll,
// which the platform's loader takes from the folder of libtolvar itself (tolvar.dll on Windows)
// and never from the working directory; a host may name another file by its full path.

#include <string>
#include <string_view>

#include "platform/CallingConvention.h"

namespace Tolvar {

/// Makes the next LoadRTKLib load the hub library from `fullPath`: exactly that file, never
/// searched for. An empty path returns to the default, RhHubAPI.dll beside libtolvar. A path
/// that is not full (relative to the working directory, or on Windows to the current drive) is
/// refused: the result is false and the setting stays as it was. A hub library that is already
/// bound stays bound until UnloadRTKLib.
TOLVAR_API bool SetHubLibraryPath(std::wstring_view fullPath);

/// Why the last LoadRTKLib loaded no library file, in the platform loader's words (the file and
/// the reason), in UTF-8; empty when the last load found and loaded its file.
TOLVAR_API std::string HubLibraryLoadError();

}  // namespace Tolvar
