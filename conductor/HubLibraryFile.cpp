/*
 * Keeps the hub library's file name in the shared state for the next LoadRTKLib, refusing a
 * partial path before anything is overwritten.
 */
#include "conductor/HubLibraryFile.h"

#include "conductor/ConductorState.h"
#include "platform/DynamicLibrary.h"

namespace Tolvar {

bool SetHubLibraryPath(std::wstring_view fullPath) {
    if (!fullPath.empty() && !platform::isFullPath(fullPath)) return false;
    detail::state().hubLibraryFile.assign(fullPath);
    return true;
}

std::string HubLibraryLoadError() { return platform::lastOpenError(); }

}  // namespace Tolvar
