#include "isp/PageProgram.h"

#include "conductor/ConductorState.h"
#include "isp/FlashAddress.h"
#include "isp/FlashPolls.h"
#include "isp/RegisterAccess.h"

namespace Tolvar::isp {

namespace {

constexpr uint8_t kProgramCommandRegister = 0x6D;
constexpr uint8_t kPageProgram = 0x02;          // serial NOR Page Program
constexpr uint8_t kByteCountRegister = 0x71;    // bytes then sent to 0x70, minus one
constexpr uint8_t kControlRegister = 0x6F;
// Bits 7 (ISP mode) and 5 (start programming), the rest 0: a constant, not a
// read-modify-write, so stale CRC or ready bits are never written back.
constexpr uint8_t kStartProgramming = 0xA0;

}  // namespace

bool programPage(const ProgramRequest& request) {
    const bool is4Byte = detail::state().Is4ByteFlash;
    const uint32_t sleep = pageSleep(is4Byte);
    RegisterSession session;

    session.write(kProgramCommandRegister, kPageProgram);
    session.write(kByteCountRegister, static_cast<uint8_t>(request.payload.size() - 1));
    layAddress(session, kStartAddress, is4Byte, request.address1, request.address2,
               request.address3);
    if (!session.poll(readyPoll(sleep))) return false;

    session.burst(request.payload);
    session.write(kControlRegister, kStartProgramming);
    return session.poll(programPoll(sleep));
}

}  // namespace Tolvar::isp
