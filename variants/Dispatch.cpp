// The four chip-variant operations pick the sequence of the variant that ControlMethod names at
// the moment of the call. With no variant selected they make no traffic and report false.

#include "conductor/ConductorState.h"
#include "conductor/ManagedConductor.h"

namespace Tolvar {

bool ManagedConductor::EnterISP() {
    switch (detail::state().ControlMethod) {
        case 1: return EnterISP_RTK1();
        case 2: return EnterISP_RTK2();
        case 3: return EnterISP_RTK3();
        case 4: return EnterISP_RTK4();
        default: return false;
    }
}

void ManagedConductor::SetDefaultValue() {
    switch (detail::state().ControlMethod) {
        case 1: SetDefaultValue_RTK1(); break;
        case 2: SetDefaultValue_RTK2(); break;
        case 3: SetDefaultValue_RTK3(); break;
        case 4: SetDefaultValue_RTK4(); break;
        default: break;
    }
}

void ManagedConductor::HWWriteProtectionDisable(int32_t pinShare, int32_t gpoValue) {
    switch (detail::state().ControlMethod) {
        case 1: HWWriteProtectionDisable_RTK1(); break;  // fixed locations
        case 2: HWWriteProtectionDisable_RTK2(pinShare, gpoValue); break;
        case 3: HWWriteProtectionDisable_RTK3(pinShare, gpoValue); break;
        case 4: HWWriteProtectionDisable_RTK4(pinShare, gpoValue); break;
        default: break;
    }
}

bool ManagedConductor::SWWriteProtection(bool enable) {
    const detail::ConductorState& s = detail::state();
    switch (s.ControlMethod) {
        case 1: return SWWriteProtection_RTK1(enable);
        case 2: return SWWriteProtection_RTK2(enable);
        case 3: return SWWriteProtection_RTK3(enable);
        // Only RTK4 places the status byte by the flash's address width.
        case 4: return SWWriteProtection_RTK4(enable, s.Is4ByteFlash);
        default: return false;
    }
}

}  // namespace Tolvar
