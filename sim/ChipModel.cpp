// The register dispatch of the chip: ISP mode, the indirect-register window, the reset, and the
// hand-off to the engines.

#include <cstdio>

#include "sim/Chip.h"
#include "sim/ChipRegisters.h"

namespace RhSim {

using namespace reg;

namespace {

/// The registers that only hold a set-up for the chip's next command: the start and end
/// addresses, the program command and byte count, the command byte. Under the
/// no_register_readback fault they read 0x00 while the chip still uses what was written.
bool holdsSetUp(uint8_t r) {
    switch (r) {
    case kStartTop: case kStartHigh: case kStartMid: case kStartLow:
    case kEndTop: case kEndHigh: case kEndMid: case kEndLow:
    case kProgramCommand: case kByteCount: case kFlashCommand: return true;
    default: return false;
    }
}

}  // namespace

std::string hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, value > 0xFF ? "0x%04X" : "0x%02X", value);
    return text;
}

std::array<uint8_t, 256> powerOnRegisters() {
    std::array<uint8_t, 256> r{};
    // The write-protect controls of RTK3 and RTK1 come up protecting the flash.
    r[kRtk3Protect] = 0x03;
    r[kRtk1Protect] = 0x10;
    return r;
}

std::map<uint16_t, uint8_t> powerOnIndirect(const ChipSettings& settings) {
    // Every pin-share register comes up with the write-protect pin on another function, and
    // the GPO value low, so the pin holds the flash protected until a release sequence runs.
    std::map<uint16_t, uint8_t> r{{0x100A, 0xA5}, {0x1002, 0xAB}};
    r[settings.pinShareRegister] = 0xA7;
    r[settings.gpoValueRegister] = 0x40;
    return r;
}

Chip::Chip(uint32_t hub, const ChipSettings& settings, ChipEnvironment& env,
           const FaultSettings& faults, FlashStore flash)
    : hub_(hub), settings_(settings), env_(env), faults_(faults) {
    state_.registers = powerOnRegisters();
    state_.indirect = powerOnIndirect(settings);
    state_.flash = std::move(flash);
}

void Chip::write(uint8_t r, uint8_t value) {
    settle();
    switch (r) {
    case kIspControl: return writeIspControl(value);
    case kCommandControl: return writeCommandControl(value);
    case kPageData: return writePageData({&value, 1});
    case kResetControl: return writeResetControl(value);
    case kIndirectSelect: return writeIndirectSelect(value);
    case kIndirectData: return writeIndirectData(value);
    case kCrcResult: return ruleBroken("write to 0x75 ignored: the CRC result is read-only");
    default: return store(r, value);
    }
}

uint8_t Chip::read(uint8_t r) {
    settle();
    switch (r) {
    case kIspControl: return ispControl();
    case kCommandControl:
        return static_cast<uint8_t>((state_.registers[r] & ~kCommandStartBit) |
                                    (busy(Engine::Command) ? kCommandStartBit : 0));
    case kCrcResult: return readCrcResult();
    case kIndirectData: return readIndirectData();
    default: return faults_.noRegisterReadback && holdsSetUp(r) ? 0x00 : state_.registers[r];
    }
}

/// Lets the time that passed since the last access take effect.
void Chip::settle() {
    const TimePoint now = env_.clock.now();
    if (state_.ispEntryPending && now >= state_.ispEntryAt) {
        state_.ispEntryPending = false;
        state_.ispMode = true;
        state_.dirty = true;
    }
    if (state_.crcRunning && now >= state_.crcBusyUntil) {
        state_.crcRunning = false;
        state_.crcResult = state_.crcPending;
    }
    if (state_.programRegistersFade && !busy(Engine::Program)) forgetProgramRegisters();
}

void Chip::store(uint8_t r, uint8_t value) {
    if (state_.registers[r] != value) state_.dirty = true;
    state_.registers[r] = value;
}

uint8_t Chip::ispControl() const {
    uint8_t v = 0;
    if (state_.ispMode) v |= kIspModeBit;
    if (busy(Engine::Program)) v |= kProgramBusyBit;
    if (readyForData()) v |= kReadyBit;
    if (busy(Engine::Crc)) v |= kCrcBusyBit;
    return v;
}

void Chip::writeIspControl(uint8_t value) {
    const bool keepsIsp = value & kIspModeBit;
    const bool startsProgram = value & kProgramBusyBit;
    const bool startsCrc = value & kCrcBusyBit;
    if (!keepsIsp && (state_.ispMode || state_.ispEntryPending)) {
        leaveIspMode("0x6F written with bit 7 clear");
    } else if (keepsIsp && !state_.ispMode && !state_.ispEntryPending && !startsProgram &&
               !startsCrc) {
        // Bit 7 alone requests ISP mode; beside an engine start it only keeps it.
        requestIspMode();
    }
    if (startsProgram) startProgram();
    if (startsCrc) startCrc();
}

void Chip::requestIspMode() {
    state_.ispEntryPending = true;
    state_.ispEntryAt = env_.clock.after(env_.clock.now(), env_.timing.ispEntryMs);
    env_.stats.idealMs += env_.timing.ispEntryMs;
    note("ISP mode requested");
}

void Chip::leaveIspMode(const std::string& why) {
    state_.ispMode = false;
    state_.ispEntryPending = false;
    state_.dirty = true;
    note("ISP mode left: " + why);
}

void Chip::writeCommandControl(uint8_t value) {
    store(kCommandControl, value);
    if (value & kCommandStartBit) startCommand(static_cast<uint8_t>(value & ~kCommandStartBit));
}

void Chip::writeResetControl(uint8_t value) {
    store(kResetControl, value);
    if (value & kResetBit) resetChip();
}

/// The chip restarts: ISP mode off, every register back to its power-on value (the
/// write-protect pin protecting again). The flash and its status registers keep their data.
void Chip::resetChip() {
    const bool wasIsp = state_.ispMode;
    state_.registers = powerOnRegisters();
    state_.indirect = powerOnIndirect(settings_);
    state_.ispMode = false;
    state_.ispEntryPending = false;
    state_.selection = Selection::Idle;
    state_.pageFresh = false;
    state_.pageLength = 0;
    state_.programRegistersFade = false;
    state_.dirty = true;
    ++env_.stats.chipResets;
    ++resets_;
    note(wasIsp ? "chip reset: ISP mode left" : "chip reset");
}

void Chip::writeIndirectSelect(uint8_t value) {
    // While the low byte is awaited, 0x9F is a low byte like any other; otherwise it opens a
    // new selection.
    if (value == kOpenSelection && state_.selection != Selection::AwaitLow) {
        state_.selection = Selection::AwaitHigh;
        return;
    }
    switch (state_.selection) {
    case Selection::AwaitLow:
        state_.selected = static_cast<uint16_t>((state_.selected << 8) | value);
        state_.selection = Selection::Selected;
        return;
    case Selection::Selected:
        // Selecting the low byte again keeps the high byte.
        state_.selected = static_cast<uint16_t>((state_.selected & 0xFF00) | value);
        return;
    case Selection::AwaitHigh:
        return ruleBroken("indirect selection broken: low byte " + hex(value) +
                          " to 0xF4 before the high byte went to 0xF5");
    case Selection::Idle:
        return ruleBroken("indirect selection broken: " + hex(value) +
                          " to 0xF4 without 0x9F first");
    }
}

void Chip::writeIndirectData(uint8_t value) {
    switch (state_.selection) {
    case Selection::AwaitHigh:
        state_.selected = value;
        state_.selection = Selection::AwaitLow;
        return;
    case Selection::Selected:
        if (indirectValue(state_.selected) != value) state_.dirty = true;
        // Absent registers read 0x00, so a 0x00 is kept as an absence: the live chip and its
        // saved state then hold the very same map.
        if (value == 0x00) {
            state_.indirect.erase(state_.selected);
        } else {
            state_.indirect[state_.selected] = value;
        }
        return;
    case Selection::AwaitLow:
        return ruleBroken("indirect write ignored: the low byte was not selected through 0xF4");
    case Selection::Idle:
        return ruleBroken("indirect write ignored: no indirect register selected");
    }
}

uint8_t Chip::readIndirectData() {
    if (state_.selection == Selection::Selected) return indirectValue(state_.selected);
    ruleBroken("indirect read without a complete selection: 0xF5 reads 0x00");
    return 0x00;
}

uint8_t Chip::readCrcResult() {
    if (state_.crcRunning) ruleBroken("0x75 read while the CRC runs: it shows the previous result");
    return state_.crcResult;
}

uint8_t Chip::indirectValue(uint16_t number) const {
    const auto it = state_.indirect.find(number);
    return it == state_.indirect.end() ? 0x00 : it->second;
}

void Chip::refuse(const char* operation, const std::string& why) {
    ++env_.stats.ignoredOperations;
    ruleBroken(std::string(operation) + " ignored: " + why);
}

void Chip::ruleBroken(const std::string& text) {
    ++env_.stats.ruleBreaks;
    env_.log.line(hub_, text);
}

void Chip::note(const std::string& text) { env_.log.line(hub_, text); }

}  // namespace RhSim
