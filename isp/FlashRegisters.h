#pragma once

// The ISP registers and values of the flash operations, beside those the variant sequences
// share (variants/ChipRegisters.h).

#include <cstdint>

namespace Tolvar::isp {

/// Bits of the ISP control register 0x6F beside ISP mode (bit 7): bit 5 programming (reads 1
/// until the page is in), bit 4 ready for data, bit 2 CRC running.
inline constexpr uint8_t kProgramBusyBit = 0x20;
inline constexpr uint8_t kReadyBit = 0x10;
inline constexpr uint8_t kCrcBusyBit = 0x04;
/// Bits 7 and 5: keeps ISP mode and starts programming. A constant, so that no stale status
/// bit is ever written back.
inline constexpr uint8_t kStartProgramming = 0xA0;

/// The program set-up: the Page Program command and the number of data bytes, minus one.
inline constexpr uint8_t kProgramCommandRegister = 0x6D;
inline constexpr uint8_t kPageProgram = 0x02;
inline constexpr uint8_t kByteCountRegister = 0x71;

/// The CRC of the range, once bit 2 of 0x6F has cleared.
inline constexpr uint8_t kCrcResultRegister = 0x75;

/// The 64 KiB block erase through the command registers (0x60 set-up, 0x61 command byte).
inline constexpr uint8_t kBlockErase64K = 0xD8;
inline constexpr uint8_t kEraseSetUp3Byte = 0xB8;
inline constexpr uint8_t kEraseSetUp4Byte = 0xA0;

/// Bit 1 of 0xEE resets the chip, which leaves ISP mode.
inline constexpr uint8_t kResetRegister = 0xEE;
inline constexpr uint8_t kResetRequest = 0x02;

}  // namespace Tolvar::isp
