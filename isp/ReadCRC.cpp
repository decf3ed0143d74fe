#include "conductor/ConductorState.h"
#include "conductor/ManagedConductor.h"
#include "isp/FlashAddress.h"
#include "isp/FlashPolls.h"
#include "isp/RegisterAccess.h"

namespace Tolvar {

namespace {

constexpr uint8_t kControlRegister = 0x6F;
constexpr uint8_t kStartCrc = 0x04;         // bit 2; ISP mode and the other bits stay as read
constexpr uint8_t kCrcResultRegister = 0x75;

}  // namespace

int32_t ManagedConductor::ReadCRC(int32_t startAddress1, int32_t startAddress2,
                                  int32_t startAddress3, int32_t endAddress1,
                                  int32_t endAddress2, int32_t endAddress3) {
    if (!isp::hubReady()) return 0;
    const bool is4Byte = detail::state().Is4ByteFlash;
    isp::RegisterSession session;

    isp::layAddress(session, isp::kStartAddress, is4Byte, startAddress1, startAddress2,
                    startAddress3);
    isp::layAddress(session, isp::kEndAddress, is4Byte, endAddress1, endAddress2, endAddress3);
    session.readModifyWrite(kControlRegister, 0xFF, kStartCrc);
    if (!session.poll(isp::kCrcPoll)) return 0;
    // Widened as an unsigned byte: a CRC of 0xFF is 255, never -1.
    return static_cast<int32_t>(session.read(kCrcResultRegister));
}

}  // namespace Tolvar
