/*
 * Stores each setting in the shared conductor state and traces it; the hub library is not called,
 * so a setter needs no binding, and a new I2C speed leaves a hub that is already open as it was
 * configured.
 */
#include <string>

#include "conductor/ConductorState.h"
#include "conductor/ManagedConductor.h"
#include "diag/Trace.h"

namespace Tolvar {

using detail::state;

void ManagedConductor::SetControlMethod(int32_t scalarControl) {
    state().ControlMethod = scalarControl;
    diag::trace("SetControlMethod " + std::to_string(scalarControl));
}

void ManagedConductor::SetIs4ByteFlash(bool is4ByteFlash) {
    state().Is4ByteFlash = is4ByteFlash;
    diag::trace(std::string("SetIs4ByteFlash ") + diag::boolText(is4ByteFlash));
}

void ManagedConductor::SetI2CSpeedType(int32_t type) {
    state().speedType = type;
    diag::trace("SetI2CSpeedType " + std::to_string(type));
}

void ManagedConductor::SetGPIOIndex(int32_t index) {
    state().gpioIndex = index;
    diag::trace("SetGPIOIndex " + std::to_string(index));
}

// Shares dwDevInst with SearchDevice, which selects the last selectable hub itself, so a choice
// made here has to follow the search to stand.
void ManagedConductor::SetDeviceId(uint32_t hwInst) {
    state().dwDevInst = hwInst;
    diag::trace("Set Device pid " + std::to_string(hwInst));
}

}  // namespace Tolvar
