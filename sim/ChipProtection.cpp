// Which flash writes the chip lets through. A write reaches the flash only in ISP mode, once
// the default registers have given the engine its write-enable opcode, while the
// write-protect pin is released, and (for erase and program) while status register 1 has no
// block-protect bit set. Each variant drives the write-protect pin from its own registers,
// where that variant's release sequence puts the pin on a GPO and drives it high.

#include "sim/Chip.h"
#include "sim/ChipRegisters.h"

namespace RhSim {

using namespace reg;

namespace {

std::string indirectName(uint16_t number) {
    return hex(number >> 8) + ":" + hex(number & 0xFF);
}

/// The pin is released when its pin-share field selects the GPO and the GPO drives it high.
std::optional<std::string> pinState(bool muxedToGpo, bool drivenHigh, const std::string& mux,
                                    const std::string& level) {
    if (muxedToGpo && drivenHigh) return std::nullopt;
    std::string why = "hardware write protection active (";
    if (!muxedToGpo) why += mux + " does not put the pin on the GPO";
    if (!muxedToGpo && !drivenHigh) why += "; ";
    if (!drivenHigh) why += level;
    return why + ")";
}

}  // namespace

std::optional<std::string> Chip::hardwareProtection() const {
    const auto& r = state_.registers;
    switch (settings_.variant) {
    case 1:
        return pinState((indirectValue(0x100A) & 0x0F) == 0x01, r[kRtk1Protect] & 0x04,
                        "pin share 0x10:0x0A", "bit 2 of 0xE3 is clear");
    case 3:
        return pinState((indirectValue(0x1002) & 0x07) == 0x01, (r[kRtk3Protect] & 0x07) == 0x04,
                        "pin share 0x10:0x02", "bits 2..0 of 0xE2 are not 100");
    default: {
        const uint16_t pin = settings_.pinShareRegister;
        const uint16_t gpo = settings_.gpoValueRegister;
        return pinState((indirectValue(pin) & 0x0F) == 0x01, indirectValue(gpo) & 0x01,
                        "pin share " + indirectName(pin),
                        "bit 0 of GPO value " + indirectName(gpo) + " is clear");
    }
    }
}

std::optional<std::string> Chip::writeRefusal(bool statusWrite) const {
    if (!state_.ispMode) return "chip not in ISP mode";
    const uint8_t writeEnable = state_.registers[kWriteEnableOpcode];
    if (settings_.requireDefaults && writeEnable != kWriteEnable) {
        return "defaults not written (write-enable opcode in 0x62 is " + hex(writeEnable) +
               ", not 0x06)";
    }
    if (auto pin = hardwareProtection()) return pin;
    const uint8_t status1 = state_.flash.status(0);
    if (!statusWrite && (status1 & kBlockProtectBits)) {
        return "flash block-protected (status register 1 is " + hex(status1) + ")";
    }
    return std::nullopt;
}

}  // namespace RhSim
