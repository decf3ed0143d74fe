// The lean page sequence of the checked path. A page normally costs four hub calls: its middle
// address byte, the burst, the start, and the status read that shows it done and the chip ready
// for the next page.

#include "isp/FlashRegisters.h"
#include "job/CheckedChip.h"
#include "variants/ChipRegisters.h"

namespace Tolvar::job {

using namespace isp;
using variants::kIspControl;

namespace {

constexpr uint64_t kPageSize = 256;

// A page programs in 0.7 to 3 ms, and each status read is a USB round trip of about 1 ms: a
// few reads back to back see most pages done, and the sleeps after them only serve a slow part.
constexpr Pacing kPagePacing{4, 1, 16, 500};

}  // namespace

ProgramResult CheckedChip::programPages(uint64_t address, std::span<const uint8_t> bytes,
                                        const AfterPage& afterPage) {
    const uint64_t pages = bytes.size() / kPageSize;
    for (uint64_t i = 0; i < pages; ++i) {
        const uint64_t at = address + i * kPageSize;
        const PortResult page = programPage(at, bytes.subspan(i * kPageSize, kPageSize));
        if (!page.ok()) {
            dropCache();
            return {page.status, i, page.detail};
        }
        if (afterPage && !afterPage(at)) {
            return {PortStatus::Stopped, i + 1,
                    "stopped on request after the page at " + addressText(at)};
        }
    }
    return {PortStatus::Done, pages, {}};
}

PortResult CheckedChip::programPage(uint64_t address, std::span<const uint8_t> page) {
    const std::string what = "the page at " + addressText(address);
    SetUp setUp;
    setUp.add(kProgramCommandRegister, kPageProgram);
    setUp.add(kByteCountRegister, static_cast<uint8_t>(kPageSize - 1));
    setUp.addAddress(kStartAddress, address, setup_.fourByte);
    // A write that fails leaves the chip's copy unknown; the caller then drops the whole cache.
    if (PortResult r = writeChanged(setUp, what); !r.ok()) return r;

    if (!run_.ready) {
        if (PortResult r = waitReady(what); !r.ok()) return r;
    }
    run_.ready = false;
    if (const AccessEnd access = session_.burst(page); access != AccessEnd::Done) {
        return access == AccessEnd::Lost
                   ? gone()
                   : PortResult{PortStatus::LinkFailed,
                                "the data of " + what + " kept failing on the link; the chip "
                                                        "was not told to program it",
                                false};
    }
    if (PortResult r = program(page, what); !r.ok()) return r;
    run_.ready = true;  // the read that showed the page done showed the chip ready
    return {};
}

bool CheckedChip::readyForData(uint8_t control) const {
    return fromChip(control) && (control & kReadyBit) && !(control & kProgramBusyBit);
}

PortResult CheckedChip::waitReady(const std::string& what) {
    const WaitResult wait = session_.wait(
        kIspControl,
        [&](uint8_t control) { return leftIspMode(control) || readyForData(control); },
        kPagePacing);
    switch (wait.end) {
        case WaitEnd::Done: break;
        case WaitEnd::TimedOut:
            return {PortStatus::NotDone,
                    "the chip did not get ready for " + what + " (bit 4 of 0x6F stayed 0)", false};
        case WaitEnd::Failed:
            return {PortStatus::LinkFailed,
                    "the status reads before " + what + " kept failing; the chip was not told "
                                                        "to program",
                    false};
        case WaitEnd::Lost: return gone();
    }
    if (leftIspMode(wait.value)) {
        return {PortStatus::NotDone, "the chip left ISP mode before " + what, false};
    }
    return {};
}

PortResult CheckedChip::program(std::span<const uint8_t> data, const std::string& what) {
    const auto programming = [](uint8_t control) { return (control & kProgramBusyBit) != 0; };
    // Should the start fail and the chip show that it is not programming, it may still have
    // programmed the page already (a page can take less than one round trip), which leaves
    // nothing in its data buffer: the data goes again before the start, and programming the
    // same bytes twice leaves the flash as once.
    const auto sendAgain = [&](uint8_t status) {
        if (!readyForData(status) && !waitReady(what).ok()) return AccessEnd::Failed;
        return session_.burst(data);
    };
    switch (session_.start(kIspControl, kStartProgramming, kIspControl, programming,
                           sendAgain)) {
        case AccessEnd::Done: break;
        case AccessEnd::Failed:
            return {PortStatus::NotDone, "the chip did not take the start of " + what, false};
        case AccessEnd::Lost: return gone();
    }
    const WaitResult wait = session_.wait(
        kIspControl,
        [&](uint8_t control) {
            return leftIspMode(control) || readyForData(control);
        },
        kPagePacing);
    switch (wait.end) {
        case WaitEnd::Done: break;
        case WaitEnd::TimedOut:
            return {PortStatus::NotDone,
                    "the chip did not finish programming " + what + " (bit 5 of 0x6F stayed 1)",
                    false};
        case WaitEnd::Failed:
            return {PortStatus::NotDone,
                    "the status reads after programming " + what + " kept failing", false};
        case WaitEnd::Lost: return gone();
    }
    if (leftIspMode(wait.value)) {
        return {PortStatus::NotDone, "the chip left ISP mode while programming " + what, false};
    }
    return {};
}

}  // namespace Tolvar::job
