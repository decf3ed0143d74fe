#include "conductor/ConductorState.h"
#include "conductor/ManagedConductor.h"
#include "diag/Trace.h"
#include "isp/Crc8.h"
#include "isp/FlashAddress.h"
#include "isp/FlashPolls.h"
#include "isp/RegisterAccess.h"

namespace Tolvar {

namespace {

constexpr uint8_t kAddressModeRegister = 0x77;
constexpr uint8_t kAddressModeBit = 0x20;   // set for 4-byte erases; left set afterwards
constexpr uint8_t kCommandControl = 0x60;   // bit 0 starts the command and reads 1 while it runs
constexpr uint8_t kCommandByte = 0x61;
constexpr uint8_t kBlockErase64K = 0xD8;
constexpr uint8_t kEraseSetup3Byte = 0xB8;
constexpr uint8_t kEraseSetup4Byte = 0xA0;
constexpr uint8_t kStartCommand = 0x01;

}  // namespace

bool ManagedConductor::BankErase(int32_t bankIndex) {
    if (!isp::hubReady()) return false;
    const bool is4Byte = detail::state().Is4ByteFlash;
    isp::RegisterSession session;

    if (is4Byte) {
        // The trace goes between the read and the write, so this read-modify-write is spelled
        // out; the receiving byte is cleared first so a failed read shows 0.
        session.clearReceivingByte();
        const uint8_t mode = session.read(kAddressModeRegister);
        diag::trace("HW 0x77 readValue=" + diag::hexUpper(mode));
        session.write(kAddressModeRegister, static_cast<uint8_t>(mode | kAddressModeBit));
    }
    isp::layAddress(session, isp::kStartAddress, is4Byte, bankIndex, 0x00, 0x00);

    const uint8_t setup = is4Byte ? kEraseSetup4Byte : kEraseSetup3Byte;
    session.write(kCommandControl, setup);
    session.write(kCommandByte, kBlockErase64K);
    session.write(kCommandControl, static_cast<uint8_t>(setup | kStartCommand));
    if (!session.poll(isp::kErasePoll)) return false;

    // Failed accesses go unnoticed, so only the chip's CRC of the whole bank proves the erase.
    if (ReadCRC(bankIndex, 0x00, 0x00, bankIndex, 0xFF, 0xFF) == kErasedBankCrc) return true;
    diag::trace("Block Erase fail!");
    return false;
}

}  // namespace Tolvar
