#pragma once

// The ISP registers, values and polls that the chip-variant sequences share.

#include <cstdint>

#include "isp/StatusPoll.h"

namespace Tolvar::variants {

/// ISP control register: bit 7 is ISP mode.
inline constexpr uint8_t kIspControl = 0x6F;
inline constexpr uint8_t kIspModeBit = 0x80;

/// Flash command control: the set-up value, then the same with bit 0 set to start the command;
/// bit 0 reads 1 while the command runs.
inline constexpr uint8_t kCommandControl = 0x60;
inline constexpr uint8_t kCommandSetUp = 0x68;
inline constexpr uint8_t kCommandStart = 0x69;
inline constexpr uint8_t kCommandBusyBit = 0x01;

/// The flash command byte, and the serial NOR flash's Write Status Register commands.
inline constexpr uint8_t kFlashCommand = 0x61;
inline constexpr uint8_t kWriteStatusRegister1 = 0x01;
inline constexpr uint8_t kWriteStatusRegister2 = 0x31;
inline constexpr uint8_t kWriteStatusRegister3 = 0x11;

/// Start-address registers, which also carry the byte that goes with a flash command: A23..A16,
/// and A31..A24 on 4-byte flash.
inline constexpr uint8_t kStartAddressHigh = 0x64;
inline constexpr uint8_t kStartAddressTop = 0x01;

/// Register whose bit 5 the 4-byte erase sets and the RTK4 protection sequence clears.
inline constexpr uint8_t kFourByteControl = 0x77;
inline constexpr uint8_t kFourByteBit = 0x20;

/// Both polls sleep a fixed 100 ms between reads, not WaitTime.
inline constexpr uint32_t kVariantPollSleepMs = 100;

/// Waits until the chip shows ISP mode.
inline constexpr isp::StatusPoll kIspModePoll{kIspControl, kIspModeBit, false,
                                              kVariantPollSleepMs, nullptr};

/// Waits until a started flash command has finished.
inline constexpr isp::StatusPoll kCommandBusyPoll{kCommandControl, kCommandBusyBit, true,
                                                  kVariantPollSleepMs, nullptr};

}  // namespace Tolvar::variants
