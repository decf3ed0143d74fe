#include "conductor/ConductorState.h"
#include "conductor/ManagedConductor.h"
#include "diag/Trace.h"

namespace Tolvar {

void ManagedConductor::ResetAll() {
    // No guard here: with the library unbound, OpenDevice makes no call and gives 2.
    switch (OpenDevice(detail::state().dwDevInst)) {
    case 1:
        diag::trace("RTK OpenDevice fail 1");
        return;
    case 2:
        diag::trace("RTK OpenDevice fail 2");
        return;
    default:
        diag::trace("RTK OpenDevice success");
        break;
    }
    if (EnterISP()) Reset();
}

}  // namespace Tolvar
