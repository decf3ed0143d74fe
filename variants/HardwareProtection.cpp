// Releasing the hardware write protection. Each variant rewrites the low bits of a pin-share
// register (indirect; at a fixed number for RTK1 and RTK3, the caller's for RTK2 and RTK4) and
// then sets a second register: ISP register 0xE3 or 0xE2, or the caller's GPO value register.
// How they select again, how many low bits they replace and when they clear the receiving byte
// are their VariantTraits.

#include "conductor/ManagedConductor.h"
#include "diag/Trace.h"
#include "isp/RegisterAccess.h"
#include "variants/IndirectRegister.h"
#include "variants/ProtectionRegisters.h"
#include "variants/VariantTraits.h"

namespace Tolvar {

namespace {

using variants::IndirectRegister;
using variants::ProtectionRegisters;

constexpr IndirectRegister kRtk1PinShare{0x10, 0x0A};
constexpr IndirectRegister kRtk3PinShare{0x10, 0x02};
constexpr uint8_t kRtk1Protection = 0xE3;
constexpr uint8_t kRtk3Protection = 0xE2;

/// The low bits that a released pin-share register ends with.
constexpr uint8_t kPinShareReleased = 0x01;
/// Bit 2 of 0xE3 and 0xE2, bit 0 of the GPO value register: set to release the protection.
constexpr uint8_t kProtectionRelease = 0x04;
constexpr uint8_t kGpoRelease = 0x01;
constexpr uint8_t kKeepAll = 0xFF;

}  // namespace

void ManagedConductor::HWWriteProtectionDisable_RTK1() {
    if (!isp::hubReady()) return;
    ProtectionRegisters regs(variants::kRtk1);
    regs.readModifyWriteIndirect(kRtk1PinShare, variants::kRtk1.protectionKeep,
                                 kPinShareReleased);
    regs.readModifyWrite(kRtk1Protection, kKeepAll, kProtectionRelease);
}

void ManagedConductor::HWWriteProtectionDisable_RTK2(int32_t pinShare, int32_t gpoValue) {
    if (!isp::hubReady()) return;
    ProtectionRegisters regs(variants::kRtk2);
    regs.readModifyWriteIndirect(IndirectRegister::fromNumber(pinShare),
                                 variants::kRtk2.protectionKeep, kPinShareReleased);
    const IndirectRegister gpo = IndirectRegister::fromNumber(gpoValue);
    const uint8_t value = regs.readIndirect(gpo);
    diag::trace("HW 0xF5 readValue=" + diag::hexUpper(value));
    // A constant: the value read only goes to the trace.
    regs.writeBackIndirect(gpo, kGpoRelease);
}

void ManagedConductor::HWWriteProtectionDisable_RTK3(int32_t pinShare, int32_t gpoValue) {
    // RTK3 keeps its protection at fixed locations.
    (void)pinShare;
    (void)gpoValue;
    if (!isp::hubReady()) return;
    ProtectionRegisters regs(variants::kRtk3);
    regs.readModifyWriteIndirect(kRtk3PinShare, variants::kRtk3.protectionKeep,
                                 kPinShareReleased);
    regs.readModifyWrite(kRtk3Protection, variants::kRtk3.protectionKeep,
                         kProtectionRelease);
}

void ManagedConductor::HWWriteProtectionDisable_RTK4(int32_t pinShare, int32_t gpoValue) {
    if (!isp::hubReady()) return;
    ProtectionRegisters regs(variants::kRtk4);
    regs.readModifyWriteIndirect(IndirectRegister::fromNumber(pinShare),
                                 variants::kRtk4.protectionKeep, kPinShareReleased);
    regs.readModifyWriteIndirect(IndirectRegister::fromNumber(gpoValue), kKeepAll, kGpoRelease);
}

}  // namespace Tolvar
