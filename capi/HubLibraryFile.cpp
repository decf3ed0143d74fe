// The C form of the hub library's file: which file tolvar_LoadRTKLib loads, and why a load
// found none.

#include <string>
#include <string_view>

#include "capi/Guard.h"
#include "capi/tolvar.h"
#include "conductor/HubLibraryFile.h"

using Tolvar::capi::fail;
using Tolvar::capi::guarded;

extern "C" {

tolvar_status TOLVAR_CDECL tolvar_SetHubLibraryPath(const wchar_t* fullPath) {
    return guarded("tolvar_SetHubLibraryPath", [&]() -> tolvar_status {
        const std::wstring_view path = fullPath ? std::wstring_view(fullPath) : std::wstring_view();
        if (!Tolvar::SetHubLibraryPath(path)) {
            return fail(TOLVAR_E_INVALID_ARGUMENT,
                        "tolvar_SetHubLibraryPath: the hub library must be named by its full "
                        "path, not one relative to the working directory");
        }
        return TOLVAR_OK;
    });
}

const char* TOLVAR_CDECL tolvar_HubLibraryLoadError(void) {
    thread_local std::string reason;
    try {
        reason = Tolvar::HubLibraryLoadError();
    } catch (...) {
        reason.clear();  // no memory for the text: none rather than a stale one
    }
    return reason.c_str();
}

}  // extern "C"
