#pragma once

// The chip's ISP registers and the values the simulator gives meaning to.

#include <cstdint>

namespace RhSim::reg {

inline constexpr uint8_t kStartTop = 0x01;        ///< A31..A24 of the start address
inline constexpr uint8_t kCommandControl = 0x60;  ///< set-up value; bit 0 starts and is busy
inline constexpr uint8_t kFlashCommand = 0x61;    ///< serial NOR command byte
inline constexpr uint8_t kWriteEnableOpcode = 0x62;  ///< sent before every flash write
inline constexpr uint8_t kStartHigh = 0x64;       ///< A23..A16; also a command's data byte
inline constexpr uint8_t kStartMid = 0x65;
inline constexpr uint8_t kStartLow = 0x66;
inline constexpr uint8_t kProgramCommand = 0x6D;  ///< the program engine's flash command
inline constexpr uint8_t kIspControl = 0x6F;
inline constexpr uint8_t kPageData = 0x70;
inline constexpr uint8_t kByteCount = 0x71;       ///< data bytes to program, minus one
inline constexpr uint8_t kEndHigh = 0x72;
inline constexpr uint8_t kEndMid = 0x73;
inline constexpr uint8_t kEndLow = 0x74;
inline constexpr uint8_t kCrcResult = 0x75;
inline constexpr uint8_t kAddressMode = 0x77;     ///< bit 5: 4-byte addresses for commands
inline constexpr uint8_t kEndTop = 0xA3;
inline constexpr uint8_t kRtk3Protect = 0xE2;
inline constexpr uint8_t kRtk1Protect = 0xE3;
inline constexpr uint8_t kResetControl = 0xEE;    ///< bit 1 resets the chip
inline constexpr uint8_t kIndirectSelect = 0xF4;
inline constexpr uint8_t kIndirectData = 0xF5;

// 0x6F bits.
inline constexpr uint8_t kIspModeBit = 0x80;
inline constexpr uint8_t kProgramBusyBit = 0x20;
inline constexpr uint8_t kReadyBit = 0x10;
inline constexpr uint8_t kCrcBusyBit = 0x04;

// 0x60 values.
inline constexpr uint8_t kCommandStartBit = 0x01;
inline constexpr uint8_t kSetUp3ByteAddress = 0xB8;
inline constexpr uint8_t kSetUp4ByteAddress = 0xA0;
inline constexpr uint8_t kSetUpStatusWrite = 0x68;

// Flash commands.
inline constexpr uint8_t kBlockErase64K = 0xD8;
inline constexpr uint8_t kPageProgram = 0x02;
inline constexpr uint8_t kWriteEnable = 0x06;
inline constexpr uint8_t kWriteStatus1 = 0x01;
inline constexpr uint8_t kWriteStatus2 = 0x31;
inline constexpr uint8_t kWriteStatus3 = 0x11;

inline constexpr uint8_t kFourByteModeBit = 0x20;  ///< in 0x77
inline constexpr uint8_t kResetBit = 0x02;         ///< in 0xEE
inline constexpr uint8_t kOpenSelection = 0x9F;    ///< to 0xF4

}  // namespace RhSim::reg
