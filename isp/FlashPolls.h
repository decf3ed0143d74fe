#pragma once

// The status polls of the flash operations. Each waits on one bit of one register; all polls
// of one operation call draw on that call's single RegisterSession budget.

#include <cstdint>

#include "conductor/ConductorState.h"
#include "isp/RegisterAccess.h"

namespace Tolvar::isp {

inline constexpr uint32_t kWaitTime = detail::ConductorState::WaitTime;
inline constexpr uint32_t kWaitTime4Byte = detail::ConductorState::WaitTime4Byte;

/// Bit 0 of 0x60 stays set while the chip runs a flash command such as the block erase.
inline constexpr StatusPoll kErasePoll{0x60, 0x01, true, kWaitTime, "Erase wait status:"};

/// Bit 2 of 0x6F stays set until the chip has the CRC of the range in 0x75. Silent: the
/// caller learns of a time-out only by the result 0.
inline constexpr StatusPoll kCrcPoll{0x6F, 0x04, true, kWaitTime, nullptr};

/// The sleep between status reads of a page or mode-mark write: short on 4-byte flash, whose
/// pages program fast enough that 50 ms would dominate a whole-image write.
constexpr uint32_t pageSleep(bool is4Byte) { return is4Byte ? kWaitTime4Byte : kWaitTime; }

/// Bit 4 of 0x6F reads 1 once the chip takes the data bytes of a page.
constexpr StatusPoll readyPoll(uint32_t pageSleep) {
    return {0x6F, 0x10, false, pageSleep, "waiteData wait status:"};
}

/// Bit 5 of 0x6F, set by the write that starts programming, reads 1 until the page is in.
constexpr StatusPoll programPoll(uint32_t pageSleep) {
    return {0x6F, 0x20, true, pageSleep, "waiteData wait status2:"};
}

}  // namespace Tolvar::isp
