/*
 * Opens the selected hub and the PD device behind it, and closes both; the handle pair passed
 * between the two functions records how far opening got.
 */
#include "pd/PdDevice.h"

#include "conductor/ConductorState.h"
#include "diag/Trace.h"

namespace Tolvar::pd {

PdHandles openPdDevice() {
    detail::ConductorState& s = detail::state();
    PdHandles handles;
    // After an unbind the table still holds addresses inside the released library.
    if (s.bound()) handles.hub = s.fn.fn_RH_OpenHub(s.dwDevInst);
    if (!handles.hub) {
        diag::trace("fn_RH_OpenHub Failed!!");
        return handles;
    }
    handles.pd = s.fn.fn_RH_OpenPDByHub(handles.hub, hublib::kPdAddress);
    if (!handles.pd) diag::trace("fn_RH_OpenPDByHub Failed!!");
    return handles;
}

void closePdDevice(const PdHandles& handles) {
    const hublib::HubFunctionTable& fn = detail::state().fn;
    // A handle left null by a failed open is skipped, so a partial result can be passed in.
    if (handles.pd) fn.fn_RH_CloseDev(handles.pd);
    if (handles.hub) fn.fn_RH_CloseDev(handles.hub);
}

}  // namespace Tolvar::pd
