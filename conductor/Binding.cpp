/*
 * Binds the hub library to the shared state and releases it again. Loading goes through opening
 * the file, resolving the function table, configuring the log and initialising the library; a
 * failure at any step leaves the state unbound and records its reason for lastBinding().
 */
#include "conductor/ConductorState.h"
#include "conductor/HubAccess.h"
#include "conductor/ManagedConductor.h"
#include "diag/Trace.h"
#include "platform/DynamicLibrary.h"

namespace Tolvar {

using detail::state;

namespace {

constexpr wchar_t kHubLibraryFile[] = L"RhHubAPI.dll";

}  // namespace

bool ManagedConductor::LoadRTKLib(bool bEnableDbg) {
    detail::ConductorState& s = state();
    // A second load keeps the present binding, so neither a changed library path nor a different
    // bEnableDbg takes effect until UnloadRTKLib has run.
    if (s.hLib) {
        diag::trace("RTK Dll Load already exist");
        return true;
    }
    s.bindFailure = BindFailure::None;
    s.missingExport.clear();
    s.hLib = platform::openLibrary(s.hubLibraryFile.empty() ? kHubLibraryFile
                                                            : s.hubLibraryFile.c_str());
    if (!s.hLib) {
        diag::trace("Load Dll Fail");
        s.bindFailure = BindFailure::NotLoaded;
        return false;
    }
    s.fn.resolveFrom(s.hLib);
    // Checked before the first call through the table, since an unresolved entry must not be
    // called.
    if (!s.fn.complete()) {
        diag::trace("Load Dll func Fail");
        s.missingExport = s.fn.missingExport();
        UnloadRTKLib();
        s.bindFailure = BindFailure::MissingExport;
        return false;
    }
    if (!s.fn.fn_RH_ConfigLog(bEnableDbg, 0)) {
        diag::trace("fn_RH_ConfigLog Fail");
        UnloadRTKLib();
        s.bindFailure = BindFailure::LogRefused;
        return false;
    }
    if (!s.fn.fn_RH_InitLib()) {
        diag::trace("fn_RH_InitLib Fail");
        UnloadRTKLib();
        s.bindFailure = BindFailure::InitFailed;
        return false;
    }
    return true;
}

void ManagedConductor::UnloadRTKLib() {
    detail::ConductorState& s = state();
    if (!s.hLib) return;
    diag::trace("fn_RH_UnInitLib UnIniting....");
    // The entry can be null here, because LoadRTKLib also unloads after finding the table
    // incomplete. A refused uninitialisation is only traced; the library is closed regardless.
    if (s.fn.fn_RH_UnInitLib && !s.fn.fn_RH_UnInitLib()) {
        diag::trace("fn_RH_UnInitLib func Fail");
    }
    s.dwDevInst = 0;
    s.dwHubCount = 0;
    platform::closeLibrary(s.hLib);
    s.hLib = nullptr;
    // The hub in pDev belonged to the library just released; its handle keeps its value but
    // may never be used again.
    s.pDevOpen = false;
}

void ManagedConductor::Release() { UnloadRTKLib(); }

bool hubLibraryBound() { return state().bound(); }

BindingReport lastBinding() {
    const detail::ConductorState& s = state();
    return {s.bindFailure, s.missingExport, s.hubLibraryFile};
}

}  // namespace Tolvar
