#include "job/CheckedChip.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "diag/Trace.h"
#include "isp/Crc8.h"
#include "isp/FlashRegisters.h"
#include "job/Proof.h"
#include "variants/ChipRegisters.h"
#include "variants/VariantTraits.h"

namespace Tolvar::job {

using namespace isp;
using namespace variants;

namespace {

// How long each wait may take, in sleeps. ISP entry: the other variants allow the chip 50 s;
// a few seconds is ample for one that takes milliseconds.
constexpr Pacing kIspPacing{1, 1, 50, 5000};
// A 64 KiB erase takes about 150 ms (up to 2 s on some parts); the conductor allows 25 s. The
// sleeps stop growing at 8 ms: the chip works on while the status is read, so the reads cost
// nothing, while each millisecond slept past the end of an erase is lost, once for every bank.
constexpr Pacing kErasePacing{1, 2, 8, 25000};
// About 3 ms a bank, so 200 ms for 64 banks and 13 s for a whole 256 MiB part; capped as the
// erase's, for the long CRCs over many banks.
constexpr Pacing kCrcPacing{1, 1, 8, 30000};
// As the conductor's own status-register write: 100 ms apart, 50 s for all of one request.
constexpr Pacing kStatusWritePacing{1, kVariantPollSleepMs, kVariantPollSleepMs, 50000};
// The chip restarts at once; a little time for one that does not answer straight away.
constexpr Pacing kResetPacing{2, 1, 16, 100};

constexpr int kReadBackRounds = 3;

std::string hexByte(uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

/// The result of a set-up access that did not go through.
PortResult setUpFailed(AccessEnd access, const std::string& what) {
    if (access == AccessEnd::Lost) return CheckedChip::gone();
    return {PortStatus::LinkFailed,
            "the set-up of " + what + " kept failing on the link; the chip was not told to act",
            false};
}

PortResult notDone(std::string detail) { return {PortStatus::NotDone, std::move(detail), false}; }

}  // namespace

PortResult CheckedChip::gone() { return {PortStatus::Gone, "the hub stopped answering", false}; }

std::string addressText(uint64_t address) {
    char text[24];
    std::snprintf(text, sizeof text, address > 0xFFFFFF ? "0x%08llX" : "0x%06llX",
                  static_cast<unsigned long long>(address));
    return text;
}

void CheckedChip::SetUp::addAddress(const AddressRegisters& group, uint64_t address,
                                    bool fourByte) {
    if (fourByte) add(group.top, static_cast<uint8_t>(address >> 24));
    add(group.high, static_cast<uint8_t>(address >> 16));
    add(group.mid, static_cast<uint8_t>(address >> 8));
    add(group.low, static_cast<uint8_t>(address));
}

CheckedChip::CheckedChip(LinkReport& report, std::function<bool()> hubPresent)
    : report_(report), session_(std::move(hubPresent)) {}

void CheckedChip::configure(const ChipSetup& setup) {
    setup_ = setup;
    ispMode_ = false;
    crcSetUpShown_ = false;
    dropCache();
}

void CheckedChip::endRun() {
    run_ = {};
    session_.forget(kProgramCommandRegister);
    session_.forget(kByteCountRegister);
}

void CheckedChip::note(const std::string& text) {
    report_.notes.push_back(text);
    diag::trace(text);
}

bool CheckedChip::fromChip(uint8_t control) const {
    return session_.resultsTrusted() || !ispMode_ || (control & kIspModeBit) != 0;
}

bool CheckedChip::leftIspMode(uint8_t control) const {
    return ispMode_ && session_.resultsTrusted() && (control & kIspModeBit) == 0;
}

PortResult CheckedChip::confirmIspMode() {
    dropCache();
    const bool trustedBefore = session_.resultsTrusted();
    const WaitResult wait = session_.waitForProof(kIspControl, kIspModeBit, kIspPacing);
    if (trustedBefore && !session_.resultsTrusted()) {
        report_.resultsTrusted = false;
        note("the hub library reported accesses as failed that worked: its results are not "
             "trusted for this job, which relies on read-back and CRCs instead");
    }
    switch (wait.end) {
        case WaitEnd::Done: ispMode_ = true; return {};
        case WaitEnd::Lost: return gone();
        default: return notDone("the chip did not show ISP mode (bit 7 of 0x6F stayed 0)");
    }
}

PortResult CheckedChip::write(const SetUp& setUp, const std::string& what) {
    for (const RegisterValue& item : setUp.items()) {
        if (const AccessEnd access = session_.write(item.reg, item.value); access != AccessEnd::Done) {
            return setUpFailed(access, what);
        }
    }
    return {};
}

PortResult CheckedChip::writeChanged(const SetUp& setUp, const std::string& what) {
    SetUp changed;
    for (const RegisterValue& item : setUp.items()) {
        if (!session_.holds(item.reg, item.value)) changed.add(item.reg, item.value);
    }
    return write(changed, what);
}

PortResult CheckedChip::writeChecked(const SetUp& setUp, const std::string& what) {
    if (PortResult written = writeChanged(setUp, what); !written.ok()) return written;
    return readBack(setUp, what);
}

PortResult CheckedChip::readBack(const SetUp& setUp, const std::string& what) {
    std::string wrong;
    for (int round = 0; round < kReadBackRounds && readBack_ != ReadBack::Off; ++round) {
        SetUp again;
        bool allZero = true;
        bool anySet = false;
        for (const RegisterValue& item : setUp.items()) {
            uint8_t value = 0;
            if (const AccessEnd access = session_.read(item.reg, value); access != AccessEnd::Done) {
                return setUpFailed(access, what);
            }
            allZero = allZero && value == 0;
            anySet = anySet || item.value != 0;
            if (value == item.value) continue;
            again.add(item.reg, item.value);
            wrong = "register " + hexByte(item.reg) + " kept reading back " + hexByte(value) +
                    ", not " + hexByte(item.value);
        }
        if (again.items().empty()) {
            if (anySet) readBack_ = ReadBack::On;
            return {};
        }
        // All 0x00, also after writing them again: the chip does not read these registers back
        // (as far as this job can tell, it never did).
        if (readBack_ == ReadBack::Unknown && allZero && round > 0) {
            readBack_ = ReadBack::Off;
            report_.readBack = false;
            note("the chip reads its set-up registers back as 0x00: this job cannot check them "
                 "and relies on CRCs alone");
            return {};
        }
        if (round + 1 == kReadBackRounds) break;
        if (PortResult written = write(again, what); !written.ok()) return written;
    }
    if (readBack_ == ReadBack::Off) return {};
    return notDone("in the set-up of " + what + ", " + wrong + "; the chip was not told to act");
}

PortResult CheckedChip::eraseBank(uint32_t bank) {
    endRun();
    const std::string what = "the erase of bank " + std::to_string(bank);
    const uint64_t first = uint64_t{bank} * kBankSize;
    if (setup_.fourByte) {
        // Bit 5 of 0x77 switches the flash to 4-byte addresses for the erase command.
        uint8_t mode = 0;
        AccessEnd access = session_.read(kFourByteControl, mode);
        if (access == AccessEnd::Done) {
            access = session_.write(kFourByteControl, static_cast<uint8_t>(mode | kFourByteBit));
        }
        if (access != AccessEnd::Done) return setUpFailed(access, what);
    }
    SetUp address;
    address.addAddress(kStartAddress, first, setup_.fourByte);
    if (PortResult r = writeChecked(address, what); !r.ok()) return r;

    const uint8_t setUp = setup_.fourByte ? kEraseSetUp4Byte : kEraseSetUp3Byte;
    SetUp command;
    command.add(kCommandControl, setUp);
    command.add(kFlashCommand, kBlockErase64K);
    if (PortResult r = write(command, what); !r.ok()) return r;
    const auto busy = [](uint8_t status) { return (status & kCommandBusyBit) != 0; };
    switch (session_.start(kCommandControl, static_cast<uint8_t>(setUp | kCommandBusyBit),
                           kCommandControl, busy)) {
        case AccessEnd::Done: break;
        case AccessEnd::Failed: return setUpFailed(AccessEnd::Failed, what);
        case AccessEnd::Lost: return gone();
    }

    const WaitResult wait = session_.wait(
        kCommandControl, [&](uint8_t status) { return !busy(status); }, kErasePacing);
    switch (wait.end) {
        case WaitEnd::Done: break;
        case WaitEnd::TimedOut: return notDone("the erase of bank " + std::to_string(bank) +
                                               " did not finish (bit 0 of 0x60 stayed 1)");
        case WaitEnd::Failed: return notDone("the status reads during the erase of bank " +
                                             std::to_string(bank) + " kept failing");
        case WaitEnd::Lost: return gone();
    }

    return provenBlank(bank);
}

PortResult CheckedChip::provenBlank(uint32_t bank) {
    // The bank's CRC and that of its first 32 KiB but one byte: old data that a refused erase
    // left reads the erased bank's CRC 1 time in 256, and that range as well about 1 in 65,536.
    const uint64_t first = uint64_t{bank} * kBankSize;
    const CrcResult whole = crc(first, first + kBankSize - 1);
    if (whole.status != PortStatus::Done) return {whole.status, whole.detail, false};
    if (whole.crc != kErasedBankCrc) {
        return notDone("the erase did not take: its CRC read " + hexByte(whole.crc) + ", not 0xDE (blank)");
    }
    const CrcResult part = crc(first, first + kBlankPart - 1);
    if (part.status != PortStatus::Done) return {part.status, part.detail, false};
    if (part.crc != kErasedPartCrc) {
        return notDone("the erase did not take: its CRC read 0xDE, but " + hexByte(part.crc) + " over " +
                       addressText(first) + "-" + addressText(first + kBlankPart - 1) + ", not " +
                       hexByte(kErasedPartCrc) + " (blank), so it still holds data");
    }
    return {};
}

CrcResult CheckedChip::crc(uint64_t first, uint64_t last) {
    endRun();
    const std::string what = "the CRC of " + addressText(first) + ".." + addressText(last);
    const auto failed = [](PortResult r) { return CrcResult{r.status, 0, std::move(r.detail)}; };
    SetUp range;
    range.addAddress(kStartAddress, first, setup_.fourByte);
    range.addAddress(kEndAddress, last, setup_.fourByte);
    // Once the chip has shown that its range registers keep what is written, a range that the
    // writes set up is the range the chip checksums; a register whose write failed is written
    // again. With results not trusted every set-up is read back.
    if (PortResult r = writeChanged(range, what); !r.ok()) return failed(r);
    if (!crcSetUpShown_ || !session_.resultsTrusted()) {
        if (PortResult r = readBack(range, what); !r.ok()) return failed(r);
        crcSetUpShown_ = session_.resultsTrusted();
    }

    // In ISP mode the start is a constant that keeps the mode: a read-modify-write would write
    // back whatever status bits it read, and a read that failed unnoticed would write bit 7 as 0.
    uint8_t start = kIspModeBit | kCrcBusyBit;
    if (!ispMode_) {
        uint8_t control = 0;
        if (const AccessEnd access = session_.read(kIspControl, control); access != AccessEnd::Done) {
            return failed(setUpFailed(access, what));
        }
        start = static_cast<uint8_t>(control | kCrcBusyBit);
    }
    const auto running = [](uint8_t control) { return (control & kCrcBusyBit) != 0; };
    if (const AccessEnd access = session_.start(kIspControl, start, kIspControl, running);
        access != AccessEnd::Done) {
        return failed(setUpFailed(access, what));
    }

    const WaitResult wait = session_.wait(
        kIspControl,
        [&](uint8_t control) {
            return leftIspMode(control) || (fromChip(control) && !running(control));
        },
        kCrcPacing);
    switch (wait.end) {
        case WaitEnd::Done: break;
        case WaitEnd::TimedOut: return failed(notDone(what + " did not finish (bit 2 of 0x6F stayed 1)"));
        case WaitEnd::Failed: return failed(notDone("the status reads during " + what + " kept failing"));
        case WaitEnd::Lost: return failed(gone());
    }
    if (leftIspMode(wait.value)) return failed(notDone("the chip left ISP mode during " + what));

    uint8_t value = 0;
    switch (session_.read(kCrcResultRegister, value)) {
        case AccessEnd::Done: return {PortStatus::Done, value, {}};
        case AccessEnd::Failed: return failed(notDone("the result of " + what + " could not be read"));
        case AccessEnd::Lost: return failed(gone());
    }
    return failed(gone());
}

PortResult CheckedChip::writeModeMark(uint64_t address) {
    endRun();
    // A mark outside the image lies in a bank the job does not erase, where a transfer that
    // arrived damaged or not at all would leave wrong bytes for good. So each byte goes in a
    // program of its own, whose data is a single access: the hub library reports one that fails,
    // where a burst can be lost or damaged on the way without a word.
    static constexpr std::array<uint8_t, 2> kUserModeMark{0xAA, 0x55};
    const auto programByte = [&](size_t i) -> PortResult {
        const std::string what = "the mode mark at " + addressText(address + i);
        SetUp frame;
        frame.add(kProgramCommandRegister, kPageProgram);
        frame.add(kByteCountRegister, 0x00);  // one byte
        frame.addAddress(kStartAddress, address + i, setup_.fourByte);
        if (PortResult r = writeChecked(frame, what); !r.ok()) return r;
        if (PortResult r = waitReady(what); !r.ok()) return r;
        const std::span<const uint8_t> data(&kUserModeMark[i], 1);
        if (const AccessEnd access = session_.burst(data); access != AccessEnd::Done) return setUpFailed(access, what);
        return program(data, what);
    };
    PortResult result = programByte(0);
    if (result.ok()) result = programByte(1);
    endRun();  // the next page sets up its program of 256 bytes again
    return result;
}

PortResult CheckedChip::reset() {
    dropCache();  // the reset puts every register back to its power-on value
    const std::string what = "the reset";
    uint8_t control = 0;
    if (const AccessEnd access = session_.read(kResetRegister, control); access != AccessEnd::Done) {
        return setUpFailed(access, what);
    }
    // Out of ISP mode, as a read that demonstrably worked shows it: with results not trusted,
    // a byte that stayed 0x00 proves nothing.
    const auto resetShown = [&](uint8_t status) {
        return (status & kIspModeBit) == 0 && (session_.resultsTrusted() || status != 0);
    };
    if (const AccessEnd access =
            session_.start(kResetRegister, static_cast<uint8_t>(control | kResetRequest),
                           kIspControl, resetShown);
        access != AccessEnd::Done) {
        return setUpFailed(access, what);
    }
    ispMode_ = false;
    dropCache();
    const WaitResult wait = session_.wait(kIspControl, resetShown, kResetPacing);
    switch (wait.end) {
        case WaitEnd::Done: return {PortStatus::Done, {}, true};
        case WaitEnd::Lost: return gone();
        case WaitEnd::Failed: return {PortStatus::Done, {}, false};
        case WaitEnd::TimedOut: break;
    }
    if ((wait.value & kIspModeBit) != 0) {
        return notDone("the chip stayed in ISP mode after the reset (bit 7 of 0x6F reads 1)");
    }
    return {PortStatus::Done, {}, false};
}

PortResult CheckedChip::setProtection(bool on) {
    endRun();
    const std::string what = on ? "the write protection" : "the release of the write protection";
    const VariantTraits* traits = traitsOf(setup_.variant);
    if (!traits) return notDone("no chip variant was chosen");
    if (traits->clearsFourByteBit) {
        // Bit 5 of 0x77 is cleared before the status writes, as the variant's own sequence does.
        uint8_t mode = 0;
        AccessEnd access = session_.read(kFourByteControl, mode);
        if (access == AccessEnd::Done) {
            access = session_.write(kFourByteControl,
                                    static_cast<uint8_t>(mode & ~kFourByteBit));
        }
        if (access != AccessEnd::Done) return setUpFailed(access, what);
    }
    if (PortResult r = writeStatusRegisters(on ? 0xFF : 0x00, what); !r.ok()) return r;
    // The flash's status registers cannot be read through these registers: requested only.
    return {PortStatus::Done, {}, false};
}

PortResult CheckedChip::writeStatusRegisters(uint8_t status, const std::string& what) {
    const VariantTraits& traits = *traitsOf(setup_.variant);
    const auto busy = [](uint8_t control) { return (control & kCommandBusyBit) != 0; };
    Pacing pacing = kStatusWritePacing;
    for (const StatusRegisterWrite& c : traits.statusWritesFor(setup_.fourByte)) {
        SetUp setUp;
        setUp.add(kCommandControl, kCommandSetUp);
        setUp.add(kFlashCommand, c.command);
        setUp.add(c.dataRegister, status);
        if (PortResult r = write(setUp, what); !r.ok()) return r;
        uint8_t start = kCommandStart;
        if (traits.statusWriteStart == CommandStart::SetBusyBit) {
            uint8_t control = 0;
            if (const AccessEnd access = session_.read(kCommandControl, control);
                access != AccessEnd::Done) {
                return setUpFailed(access, what);
            }
            start = static_cast<uint8_t>(control | kCommandBusyBit);
        }
        if (const AccessEnd access = session_.start(kCommandControl, start, kCommandControl, busy);
            access != AccessEnd::Done) {
            return setUpFailed(access, what);
        }
        if (!traits.waitsForStatusWrite) continue;
        const WaitResult wait = session_.wait(
            kCommandControl, [&](uint8_t control) { return !busy(control); }, pacing);
        switch (wait.end) {
            case WaitEnd::Done: break;
            case WaitEnd::TimedOut:
                return notDone("the flash did not finish the status-register write (bit 0 of "
                               "0x60 stayed 1)");
            case WaitEnd::Failed:
                return notDone("the status reads after the status-register write kept failing");
            case WaitEnd::Lost: return gone();
        }
        pacing.limitMs -= std::min(pacing.limitMs, wait.sleptMs);
    }
    return {};
}

}  // namespace Tolvar::job
