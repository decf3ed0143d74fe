#pragma once

// The chip's address registers: where a flash range begins and where a CRC range ends.

#include <cstdint>

namespace Tolvar::isp {

/// One group of address registers, in the order they are written.
struct AddressRegisters {
    uint8_t top;    ///< A31 to A24, written only on 4-byte flash
    uint8_t high;   ///< A23 to A16
    uint8_t mid;    ///< A15 to A8
    uint8_t low;    ///< A7 to A0
};

/// Where an operation's flash range begins.
inline constexpr AddressRegisters kStartAddress{0x01, 0x64, 0x65, 0x66};
/// Where a CRC range ends (inclusive).
inline constexpr AddressRegisters kEndAddress{0xA3, 0x72, 0x73, 0x74};

}  // namespace Tolvar::isp
