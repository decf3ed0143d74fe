// Setting or clearing the software write protection of the serial flash: status-register
// writes, each a flash command set up on 0x60, 0x61 and a data register, started by bit 0 of
// 0x60 and, except on RTK2, waited for. All polls of one call share one budget.

#include <array>

#include "conductor/ManagedConductor.h"
#include "diag/Trace.h"
#include "isp/RegisterAccess.h"
#include "variants/ChipRegisters.h"

namespace Tolvar {

namespace {

using namespace variants;

/// The byte every status register gets: all protection bits set, or none.
constexpr uint8_t statusByte(bool enable) { return enable ? 0xFF : 0x00; }

/// Sets up one flash command: its command byte and the byte that goes with it.
void setUpCommand(isp::RegisterSession& session, uint8_t command, uint8_t dataRegister,
                  uint8_t status) {
    session.write(kCommandControl, kCommandSetUp);
    session.write(kFlashCommand, command);
    session.write(dataRegister, status);
}

/// One status-register write, waited for; false when the call's budget runs out.
bool writeStatusRegister(isp::RegisterSession& session, uint8_t command, uint8_t dataRegister,
                         uint8_t status) {
    setUpCommand(session, command, dataRegister, status);
    session.write(kCommandControl, kCommandStart);
    return session.poll(kCommandBusyPoll);
}

/// Status registers 1, 2 and 3 in that order, each with its data register; stops at the first
/// time-out, so the later commands are not sent.
bool writeThreeStatusRegisters(isp::RegisterSession& session, uint8_t status,
                               const std::array<uint8_t, 3>& dataRegisters) {
    constexpr std::array<uint8_t, 3> commands{kWriteStatusRegister1, kWriteStatusRegister2,
                                              kWriteStatusRegister3};
    for (size_t i = 0; i < commands.size(); ++i) {
        if (!writeStatusRegister(session, commands[i], dataRegisters[i], status)) return false;
    }
    return true;
}

}  // namespace

bool ManagedConductor::SWWriteProtection_RTK1(bool enable) {
    if (!isp::hubReady()) return false;
    isp::RegisterSession session;
    return writeStatusRegister(session, kWriteStatusRegister1, kStartAddressHigh,
                               statusByte(enable));
}

bool ManagedConductor::SWWriteProtection_RTK2(bool enable) {
    if (!isp::hubReady()) return false;
    diag::trace("SWWriteProtection_RTK2");
    isp::RegisterSession session;
    setUpCommand(session, kWriteStatusRegister1, kStartAddressHigh, statusByte(enable));
    // Starts the command by setting bit 0 of what 0x60 reads, and does not wait for it.
    session.readModifyWrite(kCommandControl, 0xFF, kCommandBusyBit);
    return true;
}

bool ManagedConductor::SWWriteProtection_RTK3(bool enable) {
    if (!isp::hubReady()) return false;
    isp::RegisterSession session;
    return writeThreeStatusRegisters(session, statusByte(enable),
                                     {kStartAddressHigh, kStartAddressHigh, kStartAddressHigh});
}

bool ManagedConductor::SWWriteProtection_RTK4(bool enable, bool is4Byte) {
    if (!isp::hubReady()) return false;
    isp::RegisterSession session;
    // Bit 5 of 0x77 is cleared on both kinds of flash; BankErase sets it again on 4-byte flash.
    session.readModifyWrite(kFourByteControl, static_cast<uint8_t>(~kFourByteBit), 0x00);
    // The address width moves only the first status byte; the second and third always go to
    // 0x01.
    const uint8_t first = is4Byte ? kStartAddressTop : kStartAddressHigh;
    return writeThreeStatusRegisters(session, statusByte(enable),
                                     {first, kStartAddressTop, kStartAddressTop});
}

}  // namespace Tolvar
