#pragma once

// A wait on one bit of one ISP register, as the conductor's sequences poll (RegisterSession).

#include <cstdint>

namespace Tolvar::isp {

/// A wait on one bit of one register.
struct StatusPoll {
    uint8_t reg;
    uint8_t mask;               ///< the tested bit
    bool waitWhileSet;          ///< waits while the bit reads 1; false: while it reads 0
    uint32_t sleepMs;           ///< sleep before each further read
    const char* trace;          ///< trace text before the remaining budget; null for none
};

}  // namespace Tolvar::isp
