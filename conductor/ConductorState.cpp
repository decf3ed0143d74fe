/*
 * Holds the one state record, built on the first call of state(). The reset goes field by field
 * because the atomic member rules out assigning a fresh struct, so a new field needs its own line.
 */
#include "conductor/ConductorState.h"

namespace Tolvar::detail {

ConductorState& state() {
    static ConductorState instance;
    return instance;
}

void resetStateForTesting() {
    ConductorState& s = state();
    s.hLib = nullptr;
    s.hubLibraryFile.clear();
    s.bindFailure = BindFailure::None;
    s.missingExport.clear();
    s.fn = {};
    s.pDev = nullptr;
    s.pDevOpen = false;
    s.dwDevInst = 0;
    s.dwHubCount = 0;
    s.ControlMethod = 0;
    s.Is4ByteFlash = false;
    s.speedType = 0;
    s.gpioIndex = -1;
    s.pProgressCB = nullptr;
    s.context.reset();
}

}  // namespace Tolvar::detail
