// The chip's three engines and what they do to the flash: the command engine on 0x60/0x61
// (64 KiB block erase, status-register writes), the program engine (page data in 0x70, started
// through bit 5 of 0x6F) and the CRC engine (started through bit 2 of 0x6F, result in 0x75).
// The flash does one operation at a time; one started while another runs waits its turn, and
// each engine's busy bit reads 1 until its own operation is done.

#include <algorithm>
#include <array>
#include <vector>

#include "isp/Crc8.h"
#include "sim/Chip.h"
#include "sim/ChipRegisters.h"

namespace RhSim {

using namespace reg;

namespace {

constexpr uint32_t kBlockSize = 1u << 16;
constexpr uint32_t kPageSize = kFlashPageSize;

/// Which status register a Write Status Register command writes; -1 for another command.
int statusRegisterOf(uint8_t command) {
    switch (command) {
    case kWriteStatus1: return 0;
    case kWriteStatus2: return 1;
    case kWriteStatus3: return 2;
    default: return -1;
    }
}

}  // namespace

void Chip::startCommand(uint8_t setUp) {
    const uint8_t command = state_.registers[kFlashCommand];
    if (setUp == kSetUpStatusWrite) return startStatusWrite(command);
    if (setUp == kSetUp3ByteAddress || setUp == kSetUp4ByteAddress) {
        return startBlockErase(setUp, command);
    }
    ruleBroken("command ignored: set-up " + hex(setUp) + " in 0x60 is none of 0xB8, 0xA0, 0x68");
}

void Chip::startStatusWrite(uint8_t command) {
    const int index = statusRegisterOf(command);
    if (index < 0) {
        return refuse("status write", "0x61 holds " + hex(command) +
                                          ", not Write Status Register-1/2/3 (0x01, 0x31, 0x11)");
    }
    if (auto why = writeRefusal(true)) return refuse("status write", *why);
    // An RTK4 chip wired to a 4-byte flash takes a command's data byte from 0x01, every other
    // chip from 0x64.
    const bool fromTop = settings_.variant == 4 && settings_.fourByteFlash();
    const uint8_t value = state_.registers[fromTop ? kStartTop : kStartHigh];
    const uint8_t old = state_.flash.status(static_cast<size_t>(index));
    const uint8_t kept = index == 0 ? kVolatileStatusBits : 0x00;
    state_.flash.setStatus(static_cast<size_t>(index),
                           static_cast<uint8_t>((old & kept) | (value & ~kept)));
    ++env_.stats.statusWrites;
    occupy(Engine::Command, env_.timing.statusWriteMs, "status write");
}

void Chip::startBlockErase(uint8_t setUp, uint8_t command) {
    if (command != kBlockErase64K) {
        return refuse("erase", "0x61 holds " + hex(command) + ", not Block Erase (0xD8)");
    }
    if (auto why = writeRefusal(false)) return refuse("erase", *why);
    const std::optional<uint32_t> at = eraseAddress(setUp);
    if (!at) return;
    const uint32_t first = *at & (settings_.flashSize - 1) & ~(kBlockSize - 1);
    state_.flash.erase(first, kBlockSize);
    ++env_.stats.blocksErased;
    occupy(Engine::Command, env_.timing.blockEraseMs, "erase");
}

/// The address an erase command carries. Bit 5 of 0x77 switches the flash to 4-byte
/// addresses, which the 0xA0 set-up sends and the 0xB8 set-up does not.
std::optional<uint32_t> Chip::eraseAddress(uint8_t setUp) {
    const bool fourByteMode = state_.registers[kAddressMode] & kFourByteModeBit;
    const auto& r = state_.registers;
    if (setUp == kSetUp4ByteAddress) {
        if (!fourByteMode) {
            refuse("erase", "4-byte address set-up (0xA0) while 4-byte addressing (bit 5 of 0x77) is off");
            return std::nullopt;
        }
        if (settings_.fourByteFlash()) return address(r[kStartTop], r[kStartHigh], r[kStartMid], r[kStartLow], true);
        // A 3-byte part reads the first three address bytes it is sent.
        ruleBroken("erase at the wrong address: a 3-byte flash took 0x01, 0x64, 0x65 as its address");
        return address(0, r[kStartTop], r[kStartHigh], r[kStartMid], false);
    }
    if (fourByteMode && settings_.fourByteFlash()) {
        refuse("erase", "3-byte address set-up (0xB8) while 4-byte addressing (bit 5 of 0x77) is on");
        return std::nullopt;
    }
    return address(0, r[kStartHigh], r[kStartMid], r[kStartLow], false);
}

void Chip::writePageData(std::span<const uint8_t> bytes) {
    settle();
    if (!readyForData()) {
        return ruleBroken("page data ignored: the program engine is not ready (bit 4 of 0x6F)");
    }
    std::copy(bytes.begin(), bytes.end(), state_.pageBuffer.begin());
    state_.pageLength = static_cast<uint16_t>(bytes.size());
    state_.pageFresh = true;
}

void Chip::startProgram() {
    if (busy(Engine::Program)) return note("program start ignored: programming still in progress");
    if (auto why = writeRefusal(false)) return refuse("program", *why);
    const auto& r = state_.registers;
    if (r[kProgramCommand] != kPageProgram) {
        // Under the forget_program_registers fault the chip has cleared 0x6D after the last
        // program; a host that did not write it again gets this refusal.
        const char* why = faults_.forgetProgramRegisters
                              ? " (0x6D and 0x71 clear after each program: forget_program_registers)"
                              : "";
        return refuse("program", "0x6D holds " + hex(r[kProgramCommand]) +
                                     ", not Page Program (0x02)" + why);
    }
    const unsigned count = r[kByteCount] + 1u;
    if (!state_.pageFresh) {
        ruleBroken("program without new data in 0x70: the page buffer's old bytes go to the flash");
    } else if (count != state_.pageLength) {
        ruleBroken("program of " + std::to_string(count) + " bytes (0x71) after " +
                   std::to_string(state_.pageLength) + " data bytes");
    }
    const uint32_t start = address(r[kStartTop], r[kStartHigh], r[kStartMid], r[kStartLow],
                                   settings_.fourByteFlash());
    // A page program wraps inside its 256-byte page, and can only clear bits: bytes it does not
    // reach are ANDed with 0xFF.
    std::array<uint8_t, kPageSize> data;
    data.fill(0xFF);
    for (unsigned i = 0; i < count; ++i) data[(start + i) & (kPageSize - 1)] = state_.pageBuffer[i];
    state_.flash.programPage(start & (settings_.flashSize - 1) & ~(kPageSize - 1), data);
    state_.pageFresh = false;
    ++env_.stats.pagesProgrammed;
    occupy(Engine::Program, env_.timing.pageProgramMs, "page program");
    state_.programRegistersFade = faults_.forgetProgramRegisters;
}

/// The forget_program_registers fault: once a program is done, the chip has lost the program
/// command and the byte count, and the next program needs them written again.
void Chip::forgetProgramRegisters() {
    state_.programRegistersFade = false;
    store(kProgramCommand, 0x00);
    store(kByteCount, 0x00);
}

void Chip::startCrc() {
    if (busy(Engine::Crc)) return note("CRC start ignored: a CRC computation is running");
    const auto& r = state_.registers;
    // The CRC engine reads a 4-byte part with 4-byte addresses whatever 0x77 says.
    const bool wide = settings_.fourByteFlash();
    const uint32_t start = address(r[kStartTop], r[kStartHigh], r[kStartMid], r[kStartLow], wide);
    const uint32_t end = address(r[kEndTop], r[kEndHigh], r[kEndMid], r[kEndLow], wide);
    uint64_t length = 0;
    if (end < start) {
        ruleBroken("CRC over an empty range: end " + hex(end) + " lies below start " + hex(start));
    } else {
        length = uint64_t{end} - start + 1;
        if (end >= settings_.flashSize) note("CRC range runs past the end of the flash: addresses wrap");
    }
    state_.crcPending = crcOver(start, length);
    state_.crcRunning = true;
    ++env_.stats.crcRuns;
    occupy(Engine::Crc, env_.timing.crcBankMs * static_cast<double>(length) / kBlockSize, "CRC");
}

uint8_t Chip::crcOver(uint64_t start, uint64_t length) const {
    constexpr uint64_t kRun = kBlockSize;  // read from the flash a block at a time
    const uint64_t size = settings_.flashSize;
    std::vector<uint8_t> bytes(static_cast<size_t>(std::min(length, kRun)));
    uint64_t at = start & (size - 1);
    uint8_t crc = 0;
    while (length > 0) {
        const auto run = static_cast<size_t>(std::min({length, size - at, kRun}));
        const std::span<uint8_t> chunk(bytes.data(), run);
        state_.flash.read(static_cast<uint32_t>(at), chunk);
        crc = Tolvar::crc8(chunk, crc);
        length -= run;
        at = (at + run) & (size - 1);
    }
    return crc;
}

void Chip::occupy(Engine engine, double modelledMs, const char* what) {
    const TimePoint now = env_.clock.now();
    const TimePoint start = std::max(now, state_.flashFreeAt);
    if (start > now) note(std::string(what) + " waits: the flash is still busy");
    const TimePoint end = env_.clock.after(start, modelledMs);
    state_.flashFreeAt = end;
    switch (engine) {
    case Engine::Command: state_.commandBusyUntil = end; break;
    case Engine::Program: state_.programBusyUntil = end; break;
    case Engine::Crc: state_.crcBusyUntil = end; break;
    }
    env_.stats.busyMs += modelledMs;
    env_.stats.idealMs += modelledMs;
}

bool Chip::busy(Engine engine) const {
    const TimePoint now = env_.clock.now();
    switch (engine) {
    case Engine::Command: return faults_.stuckBusy == StuckBit::Command || now < state_.commandBusyUntil;
    case Engine::Program: return faults_.stuckBusy == StuckBit::Program || now < state_.programBusyUntil;
    case Engine::Crc: return faults_.stuckBusy == StuckBit::Crc || now < state_.crcBusyUntil;
    }
    return false;
}

bool Chip::readyForData() const {
    return faults_.stuckBusy != StuckBit::Ready && !busy(Engine::Program);
}

uint32_t Chip::address(uint8_t top, uint8_t high, uint8_t mid, uint8_t low, bool fourByte) const {
    const uint32_t lower = (uint32_t{high} << 16) | (uint32_t{mid} << 8) | low;
    return fourByte ? (uint32_t{top} << 24) | lower : lower;
}

}  // namespace RhSim
