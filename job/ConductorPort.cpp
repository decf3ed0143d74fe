/*
 * Carries out the engine's requests on one chip along one of two paths that options_.checked
 * picks: the register session in chip_, or the conductor's own operations. Requests other than the
 * reset pass through stoppable(), which turns a stop during a wait into an ordinary result. Flash
 * ranges are held against the setup_ that prepare() stored, so prepare() has to come first. On the
 * conductor path the operations first drop the registers chip_ remembers, because the conductor
 * changes the chip without telling chip_. A failure there opens the hub again, to tell a missing
 * hub from a chip that did not do its work.
 */
#include "job/ConductorPort.h"

#include "conductor/HubAccess.h"
#include "diag/Trace.h"
#include "isp/CheckedSession.h"
#include "isp/Crc8.h"
#include "job/Proof.h"
#include "job/Text.h"
#include "platform/Sleep.h"

namespace Tolvar::job {

namespace {

/// The conductor's address arguments: A23..A16 (with A31..A24 above them on 4-byte parts),
/// A15..A8, A7..A0.
struct ConductorAddress {
    int32_t address1, address2, address3;
};

// Only the low two parts are masked; the first keeps everything above bit 15, so a 4-byte address
// fits in the same three arguments. 0x123456 becomes 0x12, 0x34, 0x56, and 0x01234567 becomes
// 0x0123, 0x45, 0x67.
ConductorAddress split(uint64_t address) {
    return {static_cast<int32_t>(address >> 16), static_cast<int32_t>((address >> 8) & 0xFF),
            static_cast<int32_t>(address & 0xFF)};
}

}  // namespace

// Result is taken from `stopped`, so one template serves the preparation, the programming, the CRC
// and the plain requests. `stopped` is built before the request runs and is returned only when a
// wait was cut short.
template <typename Result, typename Request>
Result ConductorPort::stoppable(const Request& request, Result stopped) {
    // Without a stop request nothing is installed and the request runs with ordinary waits.
    if (!stopRequested_) return request();
    // Lives as long as the request does: sleeps inside it look at stopRequested_ and leave by
    // throwing WaitStopped, which passes through the request's own code up to the catch below.
    platform::StoppableWaits waits(stopRequested_);
    try {
        return request();
    } catch (const platform::WaitStopped&) {
        // The request broke off part-way, so what chip_ remembers of the registers may no longer
        // match the chip; the next request has to start without it.
        chip_.dropCache();
        return stopped;
    }
}

// report_ is declared before chip_ in the class and so exists when chip_ is given it. The callback
// captures `this`, which ties chip_ to this very object.
ConductorPort::ConductorPort(ManagedConductor& conductor, ConductorPortOptions options)
    : conductor_(conductor),
      options_(options),
      chip_(report_, [this] { return hubPresent(); }),
      seedPages_(!options.checked) {
    // These two start from the chosen path: the conductor path has neither lean page writes nor
    // read-back, so its report must not claim them.
    report_.leanWrites = options.checked;
    report_.readBack = options.checked;
}

// Sorts a failed preparation step by whether the hub still opens. The difference matters to
// prepare(), which repeats a DeviceFault but gives up at once on NoDevice. With `gone` already
// true the hub is not opened a second time.
PrepareResult ConductorPort::notEntered(Step step, const std::string& doing, Wording message, bool gone) {
    if (gone || !hubPresent()) {
        return {Outcome::NoDevice, step,
                "the hub stopped answering while " + doing + ": plug it in again and " + runAgain()};
    }
    return {Outcome::DeviceFault, step, std::move(message)};
}

PrepareResult ConductorPort::prepare(const ChipSetup& setup) {
    // The chip's preparation is the conductor's own sequences, which cannot tell a register
    // write that was lost: a preparation that fails is made again, twice at most, on the checked
    // path (the conductor's path makes exactly its own traffic).
    const PrepareResult stopped{Outcome::Interrupted, Step::EnterIsp, "interrupted while preparing the chip"};
    // The stop guard spans all the attempts, so a stop during any of them ends the whole
    // preparation, with no further attempt.
    return stoppable(
        [&] {
            PrepareResult result = prepareOnce(setup);
            // Counts the repeats, not the attempts: a chip that keeps failing gets three calls of
            // prepareOnce() in all, and the result of the last is the one reported.
            for (int again = 0; options_.checked && again < 2 && result.outcome == Outcome::DeviceFault; ++again) {
                result = prepareOnce(setup);
            }
            return result;
        },
        stopped);
}

namespace {

// Prepared ahead of each request, so `what` names the work that a stop would interrupt;
// `confirmed` is false because nothing was read back.
PortResult stoppedWhile(const std::string& what) {
    return {PortStatus::Stopped, "stopped on request while waiting for " + what, false};
}

}  // namespace

PortResult ConductorPort::eraseBank(uint32_t bank) {
    return stoppable([&] { return eraseBankNow(bank); }, stoppedWhile("the erase of bank " + std::to_string(bank)));
}

ProgramResult ConductorPort::programPages(uint64_t address, std::span<const uint8_t> bytes,
                                          const AfterPage& afterPage) {
    const PortResult stopped = stoppedWhile("the page at " + addressText(address) + " or after it");
    return stoppable([&] { return programPagesNow(address, bytes, afterPage); },
                     ProgramResult{stopped.status, 0, stopped.detail});
}

CrcResult ConductorPort::crc(uint64_t first, uint64_t last) {
    const PortResult stopped = stoppedWhile("the CRC of " + addressText(first) + ".." + addressText(last));
    return stoppable([&] { return crcNow(first, last); }, CrcResult{stopped.status, 0, stopped.detail});
}

PortResult ConductorPort::writeModeMark(uint64_t address) {
    return stoppable([&] { return writeModeMarkNow(address); }, stoppedWhile("the mode mark"));
}

PortResult ConductorPort::setProtection(bool on) {
    return stoppable([&] { return setProtectionNow(on); }, stoppedWhile("the status-register write"));
}

// One full attempt, from the variant to the lifted protection. It starts from scratch each time,
// so prepare() can simply call it again after a fault.
PrepareResult ConductorPort::prepareOnce(const ChipSetup& setup) {
    isp::CountedHubCalls counting(report_.hubCalls);
    // Stored before the chip is touched: addressable() and outOfReach() judge later requests by
    // this setup's address width.
    setup_ = setup;
    chip_.configure(setup);
    conductor_.SetControlMethod(setup.variant);
    conductor_.SetIs4ByteFlash(setup.fourByte);
    const Wording notInIsp = "the chip did not enter ISP mode as variant " + std::to_string(setup.variant) +
                             ": check " + Wording(Term::Variant, "the chip variant") + " and that the chip is powered";
    if (!conductor_.EnterISP()) return notEntered(Step::EnterIsp, "entering ISP mode", notInIsp);
    if (options_.checked) {
        // RTK2 asks for ISP mode and returns without looking whether the chip got there; the
        // others have seen it. Either way this read shows it, and, having demonstrably worked,
        // tells whether the hub library's results mean what they seem to.
        const PortResult shown = chip_.confirmIspMode();
        // The session has already found the hub missing, so `gone` is passed as true and the
        // answer is NoDevice, which is not retried.
        if (shown.status == PortStatus::Gone) {
            return notEntered(Step::EnterIsp, "entering ISP mode", notInIsp, true);
        }
        if (!shown.ok()) return {Outcome::DeviceFault, Step::EnterIsp, notInIsp};
    } else if (setup.variant == 2) {
        // Until the chip is in ISP mode, a read-modify-write of 0x6F (the next CRC) reads bit 7
        // clear and writes it back so, which leaves ISP mode again: give it the time the other
        // variants wait before they first look.
        platform::sleepMilliseconds(kStatusPollSleepMs);
    }
    conductor_.SetDefaultValue();
    // A verify ends here, with the chip in ISP mode and its defaults written but its write
    // protection as it was.
    if (!setup.unprotect) return {};
    conductor_.HWWriteProtectionDisable(setup.pinShare, setup.gpoValue);
    if (!conductor_.SWWriteProtection(false)) {
        return notEntered(Step::Unprotect, "lifting the write protection",
                          "the flash did not finish the status-register write that lifts its write protection: "
                          "check " + Wording(Term::Variant, "the chip variant"));
    }
    return {};
}

// `last` is the final byte of the range, not one past it. With 3-byte addresses bank 255 ends at
// 0xFFFFFF and is accepted, while bank 256 ends at 0x100FFFF and is refused.
bool ConductorPort::addressable(uint64_t last) const {
    return last <= (setup_.fourByte ? 0xFFFFFFFFull : 0xFFFFFFull);
}

PortResult ConductorPort::outOfReach(const std::string& what) const {
    return {PortStatus::NotDone,
            what + " lies past what the part's " + (setup_.fourByte ? "4" : "3") +
                "-byte addresses reach",
            false};
}

// Looks at the hub only after a conductor operation has failed, since a plain false from it does
// not say whether the chip or the hub was the cause.
PortResult ConductorPort::seedFailed(std::string detail) {
    if (!hubPresent()) return CheckedChip::gone();
    return {PortStatus::NotDone, std::move(detail), false};
}

PortResult ConductorPort::eraseBankNow(uint32_t bank) {
    isp::CountedHubCalls counting(report_.hubCalls);
    // The bank number is widened before it is multiplied; in 32 bits a large number would wrap
    // round to a low address and pass the check.
    if (!addressable(uint64_t{bank} * kBankSize + kBankSize - 1)) {
        return outOfReach("bank " + std::to_string(bank));
    }
    if (options_.checked) return chip_.eraseBank(bank);
    chip_.dropCache();
    if (!conductor_.BankErase(static_cast<int32_t>(bank))) {
        return seedFailed("the erase did not finish or did not take (its CRC did not read 0xDE)");
    }
    // BankErase proves the bank's CRC; old data that reads it too shows over its first 32 KiB
    // but one byte.
    const uint64_t first = uint64_t{bank} * kBankSize;
    // The end is inclusive, hence the - 1. A time-out, which ReadCRC gives as 0, differs from the
    // blank value too and so counts as a failed erase.
    const ConductorAddress from = split(first);
    const ConductorAddress to = split(first + kBlankPart - 1);
    const int32_t part = conductor_.ReadCRC(from.address1, from.address2, from.address3, to.address1,
                                            to.address2, to.address3);
    if (part == kErasedPartCrc) return {};
    return seedFailed("the erase did not take: its CRC read 0xDE, but " + hex(part, 2) + " over " +
                      rangeText(first, first + kBlankPart - 1) + ", not " + hex(kErasedPartCrc, 2) +
                      " (blank), so it still holds data");
}

ProgramResult ConductorPort::programPagesNow(uint64_t address, std::span<const uint8_t> bytes,
                                             const AfterPage& afterPage) {
    isp::CountedHubCalls counting(report_.hubCalls);
    // Has to come before `last` is worked out: with no bytes, address + 0 - 1 would lie before the
    // start, and at address 0 would wrap.
    if (bytes.empty()) return {};
    const uint64_t last = address + bytes.size() - 1;
    // Refused before anything is written. For example, 512 bytes at 0x1FF00 are whole pages, but
    // they end at 0x200FF, in bank 2 instead of bank 1.
    if (address % kPageSize != 0 || bytes.size() % kPageSize != 0 ||
        address / kBankSize != last / kBankSize || !addressable(last)) {
        return {PortStatus::NotDone, 0,
                "the pages " + addressText(address) + ".." + addressText(last) +
                    " are not whole pages within one bank the part's addresses reach"};
    }
    // Asks seedPages_ and not options_.checked, because useSeedPageWrites() can move the pages
    // alone to the conductor while erases and CRCs stay on the checked path.
    if (seedPages_) return seedPages(address, bytes, afterPage);
    return chip_.programPages(address, bytes, afterPage);
}

// Writes one page per WriteData call and stops at the first that fails, leaving the rest
// untouched.
ProgramResult ConductorPort::seedPages(uint64_t address, std::span<const uint8_t> bytes,
                                       const AfterPage& afterPage) {
    chip_.dropCache();
    const uint64_t pages = bytes.size() / kPageSize;
    for (uint64_t i = 0; i < pages; ++i) {
        const uint64_t at = address + i * kPageSize;
        const ConductorAddress a = split(at);
        if (!conductor_.WriteData(a.address1, a.address2, a.address3,
                                  bytes.subspan(i * kPageSize, kPageSize))) {
            const PortResult failed =
                seedFailed("the chip did not finish programming the page at " + addressText(at));
            // i counts the pages finished before this one: a failure on the third page reports 2.
            return {failed.status, i, failed.detail};
        }
        // The page at `at` is already written when the callback is asked, so it is counted: a stop
        // after the third page reports 3. An empty callback means no one is asked.
        if (afterPage && !afterPage(at)) {
            return {PortStatus::Stopped, i + 1,
                    "stopped on request after the page at " + addressText(at)};
        }
    }
    return {PortStatus::Done, pages, {}};
}

CrcResult ConductorPort::crcNow(uint64_t first, uint64_t last) {
    isp::CountedHubCalls counting(report_.hubCalls);
    // A reversed range is refused as well, before either path sees it.
    if (first > last || !addressable(last)) {
        const PortResult refused = outOfReach("the range " + addressText(first) + ".." +
                                              addressText(last));
        return {refused.status, 0, refused.detail};
    }
    if (options_.checked) return chip_.crc(first, last);
    chip_.dropCache();
    const ConductorAddress from = split(first);
    const ConductorAddress to = split(last);
    // ReadCRC gives 0 on a time-out too; the engine never accepts a check that expects 0.
    const int32_t value = conductor_.ReadCRC(from.address1, from.address2, from.address3,
                                             to.address1, to.address2, to.address3);
    return {PortStatus::Done, static_cast<uint8_t>(value), {}};
}

PortResult ConductorPort::writeModeMarkNow(uint64_t address) {
    // The mark is two bytes long, so its second byte must fit too: 0xFFFFFE is the last address
    // accepted.
    isp::CountedHubCalls counting(report_.hubCalls);
    // The conductor's mark has no top address byte: it lies in the first 16 MiB.
    if (address + 1 > 0xFFFFFF) {
        return {PortStatus::NotDone,
                "the mode mark at " + addressText(address) + " lies past the first 16 MiB",
                false};
    }
    if (options_.checked) return chip_.writeModeMark(address);
    chip_.dropCache();
    if (conductor_.SwitchMode(true, static_cast<uint8_t>(address >> 16),
                              static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address))) {
        return {};
    }
    return seedFailed("the chip did not finish programming the mode mark at " +
                      addressText(address));
}

// Carries no range check, as the request names no flash address.
PortResult ConductorPort::setProtectionNow(bool on) {
    isp::CountedHubCalls counting(report_.hubCalls);
    if (options_.checked) return chip_.setProtection(on);
    chip_.dropCache();
    // The flash's status registers cannot be read back: requested, not confirmed.
    if (conductor_.SWWriteProtection(on)) return {};
    return seedFailed("the flash did not finish the status-register write");
}

PortResult ConductorPort::reset() {
    isp::CountedHubCalls counting(report_.hubCalls);
    if (options_.checked) return chip_.reset();
    chip_.dropCache();
    conductor_.Reset();
    return {};  // requested: the conductor's reset shows nothing
}

// More than a query: it sets the speed and opens the hub anew, and chip_ calls it too, through the
// callback given in the constructor. The remembered registers are dropped first, so nothing known
// from before the reopening is relied on after it.
bool ConductorPort::hubPresent() {
    chip_.dropCache();
    conductor_.SetI2CSpeedType(options_.speed);
    // Only the result 2 counts as absent; any other code, an error included, means the hub is
    // there.
    return conductor_.OpenDevice(options_.hubInstance) != 2;
}

// A one-way switch: nothing sets seedPages_ back, and the early return keeps the note from being
// added twice.
bool ConductorPort::useSeedPageWrites() {
    if (seedPages_) return false;
    seedPages_ = true;
    chip_.dropCache();
    report_.leanWrites = false;
    const std::string note =
        "the chip did not keep its program set-up between pages: pages are written with the "
        "conductor's own page write from here on";
    report_.notes.push_back(note);
    diag::trace(note);
    return true;
}

// Fills the access counts, which chip_ keeps, into a copy, so it can be asked during a job without
// altering report_.
LinkReport ConductorPort::link() const {
    LinkReport report = report_;
    report.accessesFailed = chip_.counts().failed;
    report.accessesRepeated = chip_.counts().repeated;
    return report;
}

}  // namespace Tolvar::job
