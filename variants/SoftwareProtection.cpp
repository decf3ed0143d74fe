// Setting or clearing the software write protection of the serial flash: status-register
// writes, each a flash command set up on 0x60, 0x61 and a data register, then started; which
// writes, how they start and whether they are waited for is the variant's (VariantTraits). All
// polls of one call share one budget.

#include "conductor/ManagedConductor.h"
#include "diag/Trace.h"
#include "isp/RegisterAccess.h"
#include "variants/ChipRegisters.h"
#include "variants/VariantTraits.h"

namespace Tolvar {

namespace {

using namespace variants;

/// The byte every status register gets: all protection bits set, or none.
constexpr uint8_t statusByte(bool enable) { return enable ? 0xFF : 0x00; }

/// The status-register writes of one variant; a wait that times out ends the call, so the
/// later commands are not sent.
bool writeStatusRegisters(const VariantTraits& traits, bool fourByte, bool enable) {
    isp::RegisterSession session;
    if (traits.clearsFourByteBit) {
        session.readModifyWrite(kFourByteControl, static_cast<uint8_t>(~kFourByteBit), 0x00);
    }
    for (const StatusRegisterWrite& write : traits.statusWritesFor(fourByte)) {
        session.write(kCommandControl, kCommandSetUp);
        session.write(kFlashCommand, write.command);
        session.write(write.dataRegister, statusByte(enable));
        if (traits.statusWriteStart == CommandStart::SetBusyBit) {
            session.readModifyWrite(kCommandControl, 0xFF, kCommandBusyBit);
        } else {
            session.write(kCommandControl, kCommandStart);
        }
        if (traits.waitsForStatusWrite && !session.poll(kCommandBusyPoll)) return false;
    }
    return true;
}

}  // namespace

bool ManagedConductor::SWWriteProtection_RTK1(bool enable) {
    if (!isp::hubReady()) return false;
    return writeStatusRegisters(kRtk1, false, enable);
}

bool ManagedConductor::SWWriteProtection_RTK2(bool enable) {
    if (!isp::hubReady()) return false;
    diag::trace("SWWriteProtection_RTK2");
    return writeStatusRegisters(kRtk2, false, enable);
}

bool ManagedConductor::SWWriteProtection_RTK3(bool enable) {
    if (!isp::hubReady()) return false;
    return writeStatusRegisters(kRtk3, false, enable);
}

bool ManagedConductor::SWWriteProtection_RTK4(bool enable, bool is4Byte) {
    if (!isp::hubReady()) return false;
    return writeStatusRegisters(kRtk4, is4Byte, enable);
}

}  // namespace Tolvar
