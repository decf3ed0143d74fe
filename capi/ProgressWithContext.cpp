// tolvar_UpdatePDWithContext: the conductor relays progress to a plain function of one
// argument, so the host's function and context wait here and a relay of that form hands each
// report on to them.

#include <mutex>

#include "capi/Guard.h"
#include "capi/tolvar.h"
#include "conductor/ManagedConductor.h"

namespace {

struct HostProgress {
    tolvar_progress_context_fn function = nullptr;
    void* context = nullptr;
};

// Written by the host thread before an update, read on whichever thread the hub library
// reports from.
std::mutex hostProgressMutex;
HostProgress hostProgress;

void TOLVAR_CDECL relayToHost(int32_t percent) {
    HostProgress target;
    {
        std::lock_guard lock(hostProgressMutex);
        target = hostProgress;
    }
    if (target.function) target.function(target.context, percent);
}

}  // namespace

extern "C" {

tolvar_status TOLVAR_CDECL tolvar_UpdatePDWithContext(const wchar_t* str,
                                                      tolvar_progress_context_fn progress,
                                                      void* context, int32_t* code) {
    return Tolvar::capi::withResult("tolvar_UpdatePDWithContext", code, "code", [&] {
        {
            std::lock_guard lock(hostProgressMutex);
            hostProgress = {progress, context};
        }
        void(TOLVAR_CDECL* const relay)(int32_t) = progress ? relayToHost : nullptr;
        return Tolvar::ManagedConductor().UpdatePD(str, reinterpret_cast<intptr_t>(relay));
    });
}

}  // extern "C"
