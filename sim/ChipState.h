#pragma once

// Everything the simulated chip holds, in one struct: its ISP registers, its indirect
// registers, ISP mode, the serial NOR flash with its status registers, and the engines'
// timers. The first group is what a powered chip keeps between host processes and goes to
// the hub's state file when the host leaves it; the flash and its status registers are kept in
// the flash file as they change; the last group lives only while this process runs.

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "sim/FlashStore.h"
#include "sim/SimClock.h"

namespace RhSim {

/// Where the indirect-register selection through 0xF4/0xF5 stands: 0x9F to 0xF4 opens it,
/// the high byte goes to 0xF5, the low byte to 0xF4; then 0xF5 reaches the register.
enum class Selection : uint8_t { Idle, AwaitHigh, AwaitLow, Selected };

/// Status register 1: its block-protect bits BP2..BP0 (any set protects the whole array) and
/// its volatile BUSY and WEL bits, which a status write does not change.
inline constexpr uint8_t kBlockProtectBits = 0x1C;
inline constexpr uint8_t kVolatileStatusBits = 0x03;

struct ChipState {
    // --- Kept while the chip is powered; saved per hub in the state folder ----------------
    std::array<uint8_t, 256> registers{};  ///< ISP registers as last written
    std::map<uint16_t, uint8_t> indirect;  ///< indirect registers; absent ones read 0x00
    bool ispMode = false;

    // --- Kept for good, written through as it changes ---------------------------------------
    FlashStore flash;  ///< the flash and its status registers 1, 2 and 3

    // --- This process only -----------------------------------------------------------------
    Selection selection = Selection::Idle;
    uint16_t selected = 0;  ///< the selected indirect register (its high byte while AwaitLow)
    bool ispEntryPending = false;
    TimePoint ispEntryAt{};
    TimePoint commandBusyUntil{};  ///< bit 0 of 0x60
    TimePoint programBusyUntil{};  ///< bit 5 of 0x6F (bit 4, ready, is its opposite)
    TimePoint crcBusyUntil{};      ///< bit 2 of 0x6F
    TimePoint flashFreeAt{};       ///< the flash does one operation at a time
    std::array<uint8_t, 256> pageBuffer{};  ///< the data sent to 0x70
    uint16_t pageLength = 0;
    bool pageFresh = false;    ///< data arrived since the last program
    bool crcRunning = false;
    bool programRegistersFade = false;  ///< 0x6D and 0x71 clear when the program ends (fault)
    uint8_t crcPending = 0;    ///< the running computation's result
    uint8_t crcResult = 0;     ///< what 0x75 shows
    bool dirty = false;        ///< the registers changed since they were last saved
};

}  // namespace RhSim
