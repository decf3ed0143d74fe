#pragma once

// The chip behind a hub at register level. One dispatch over register accesses runs the ISP
// mode switch, the indirect registers, the command engine (block erase, status writes), the
// program engine, the CRC engine and the reset, and enforces the protocol: a flash write the
// chip would refuse is silently dropped, as on a real part, and the simulator's log names the
// rule the host broke.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "sim/ChipState.h"
#include "sim/RhHubSim.h"
#include "sim/SimClock.h"
#include "sim/SimConfig.h"
#include "sim/SimLog.h"

namespace RhSim {

/// What every chip of the world shares: the clock, the timing model, the log and the
/// statistics.
struct ChipEnvironment {
    SimClock clock;
    TimingSettings timing;
    SimLog log;
    RhSimStats stats{};
};

/// The status registers of a fresh part: every block protected, and the defaults of a typical
/// serial NOR flash.
inline constexpr FlashStore::Status kFreshFlashStatus{kBlockProtectBits, 0x02, 0x60};

class Chip {
public:
    /// A chip just powered on: power-on registers, the hardware write protection active, and
    /// `flash` as it holds. `faults` are the hub's, which may change while the chip lives.
    Chip(uint32_t hub, const ChipSettings& settings, ChipEnvironment& env,
         const FaultSettings& faults, FlashStore flash);

    /// One byte written to an ISP register other than the page-data register.
    void write(uint8_t reg, uint8_t value);
    /// Bytes sent to the page-data register 0x70 in one access.
    void writePageData(std::span<const uint8_t> bytes);
    /// One byte read from an ISP register.
    uint8_t read(uint8_t reg);

    ChipState& state() { return state_; }
    const ChipSettings& settings() const { return settings_; }
    /// How many resets the chip has gone through; the world saves the state after each.
    uint64_t resets() const { return resets_; }

private:
    enum class Engine { Command, Program, Crc };

    // ChipModel.cpp: registers, ISP mode, indirect registers, reset.
    void settle();
    void store(uint8_t reg, uint8_t value);
    uint8_t ispControl() const;
    void writeIspControl(uint8_t value);
    void requestIspMode();
    void leaveIspMode(const std::string& why);
    void writeCommandControl(uint8_t value);
    void writeResetControl(uint8_t value);
    void resetChip();
    void writeIndirectSelect(uint8_t value);
    void writeIndirectData(uint8_t value);
    uint8_t readIndirectData();
    uint8_t readCrcResult();
    uint8_t indirectValue(uint16_t number) const;

    // ChipEngines.cpp: what the engines do with the flash.
    void startCommand(uint8_t setUp);
    void startStatusWrite(uint8_t command);
    void startBlockErase(uint8_t setUp, uint8_t command);
    std::optional<uint32_t> eraseAddress(uint8_t setUp);
    void startProgram();
    void forgetProgramRegisters();
    void startCrc();
    uint8_t crcOver(uint64_t start, uint64_t length) const;
    void occupy(Engine engine, double modelledMs, const char* what);
    bool busy(Engine engine) const;
    bool readyForData() const;
    uint32_t address(uint8_t top, uint8_t high, uint8_t mid, uint8_t low, bool fourByte) const;

    // ChipProtection.cpp: which writes the flash accepts.
    std::optional<std::string> writeRefusal(bool statusWrite) const;
    std::optional<std::string> hardwareProtection() const;

    // The log.
    void refuse(const char* operation, const std::string& why);
    void ruleBroken(const std::string& text);
    void note(const std::string& text);

    uint32_t hub_;
    ChipSettings settings_;
    ChipEnvironment& env_;
    const FaultSettings& faults_;
    ChipState state_;
    uint64_t resets_ = 0;
};

/// Power-on values of the ISP registers.
std::array<uint8_t, 256> powerOnRegisters();
/// Power-on values of the indirect registers that hold the write-protect pin's set-up.
std::map<uint16_t, uint8_t> powerOnIndirect(const ChipSettings& settings);
/// "0x1C"
std::string hex(unsigned value);

}  // namespace RhSim
