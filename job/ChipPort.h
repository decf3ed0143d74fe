#pragma once

// The narrow port through which the flash engine reaches one chip. The engine decides what to
// do (plan, proofs, retries, invariants); the port does one request at a time on the chip and
// says how it went. Production code uses the port over ManagedConductor (ConductorPort.h); the
// engine's tests use a scripted port.
//
// Addresses are flash byte addresses. A bank is 64 KiB, a page 256 bytes.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "job/Outcome.h"
#include "job/Wording.h"

namespace Tolvar::job {

/// How one request to the chip ended.
enum class PortStatus : uint8_t {
    Done,        ///< the chip did it (and, where the port can check it, the port checked)
    NotDone,     ///< the chip did not finish or did not take it: a status poll ran out, a
                 ///< register kept reading back wrong
    LinkFailed,  ///< the accesses that set the request up kept failing; the chip was not told
                 ///< to act, so nothing changed on it
    Gone,        ///< the hub no longer answers (unplugged, disconnected)
    Stopped,     ///< a stop was asked for; programming stopped at a page boundary
};

struct PortResult {
    PortStatus status = PortStatus::Done;
    /// For anything but Done: what happened, in words for the report ("the erase poll ran out").
    std::string detail;
    /// Protection and reset: the chip showed that it took the request (read back). False
    /// where the chip cannot show it: the request was made, and that is all that is known.
    bool confirmed = false;
    bool ok() const { return status == PortStatus::Done; }
};

struct CrcResult {
    PortStatus status = PortStatus::Done;
    /// The chip's CRC-8 of the range. Through the conductor's ReadCRC a time-out also reads 0,
    /// so the engine never accepts a check that expects 0.
    uint8_t crc = 0;
    std::string detail;
};

struct ProgramResult {
    PortStatus status = PortStatus::Done;
    /// Pages programmed, from the first, before the result (all of them when Done).
    uint64_t pagesDone = 0;
    std::string detail;
};

/// Called after each page is programmed, with the page's address; false stops the run before
/// the next page (a stop request). The page in flight always finishes first.
using AfterPage = std::function<bool(uint64_t pageAddress)>;

/// The chip's settings for a job.
struct ChipSetup {
    int variant = 0;       ///< 1 to 4
    bool fourByte = false;
    /// Variants 2 and 4: the indirect register numbers of the write-protect pin's pin-share and
    /// GPO value registers.
    int32_t pinShare = 0;
    int32_t gpoValue = 0;
    /// Lift the hardware and software write protection (a job that writes); a verify leaves it.
    bool unprotect = true;
};

struct PrepareResult {
    Outcome outcome = Outcome::Ok;
    Step step = Step::None;  ///< where it failed: EnterIsp or Unprotect
    Wording message;         ///< one line for the person at the bench
    bool ok() const { return outcome == Outcome::Ok; }
};

/// What the port learned about the link during the job, for the report.
struct LinkReport {
    /// The hub library's access results were believed. False when it reported accesses as
    /// failed that demonstrably worked: the job then relied on read-back and CRCs alone.
    bool resultsTrusted = true;
    /// The set-up registers read back what was written, and each set-up was checked so.
    bool readBack = true;
    /// Pages went out in the lean sequence (false: the conductor's own page write).
    bool leanWrites = true;
    uint64_t accessesFailed = 0;    ///< accesses the hub library reported as failed
    uint64_t accessesRepeated = 0;  ///< of those, repeated in place and then done
    uint64_t hubCalls = 0;          ///< every call into the hub library for the job's chip work
    /// One line for each thing the job learned once (results not trusted, no read-back,
    /// back to the conductor's page write), in the order learned.
    std::vector<std::string> notes;
};

class ChipPort {
public:
    virtual ~ChipPort() = default;

    /// Puts the chip in ISP mode and writes its default values, then, with `setup.unprotect`,
    /// lifts the hardware and the software write protection.
    virtual PrepareResult prepare(const ChipSetup& setup) = 0;
    /// Erases the 64 KiB bank and proves it blank: Done only when the chip's CRC of the whole
    /// bank then reads 0xDE and that of its first 32 KiB but one byte 0xF3 (old data that a
    /// refused erase left reads the first 1 time in 256).
    virtual PortResult eraseBank(uint32_t bank) = 0;
    /// Programs `bytes` (a whole number of 256-byte pages) from the page at `address` on, page
    /// after page, all within one bank, calling `afterPage` after each.
    virtual ProgramResult programPages(uint64_t address, std::span<const uint8_t> bytes,
                                       const AfterPage& afterPage) = 0;
    /// The chip's CRC-8 of the inclusive range.
    virtual CrcResult crc(uint64_t first, uint64_t last) = 0;
    /// Programs the mode mark 0xAA 0x55 at `address` (within the first 16 MiB).
    virtual PortResult writeModeMark(uint64_t address) = 0;
    /// Turns the software write protection on (or off).
    virtual PortResult setProtection(bool on) = 0;
    /// Resets the chip, which leaves ISP mode.
    virtual PortResult reset() = 0;
    /// Whether the hub still answers (it is opened again to see).
    virtual bool hubPresent() = 0;
    /// Writes pages from now on with the conductor's own page write, for a chip that lost its
    /// program set-up between pages. False when the port writes so already.
    virtual bool useSeedPageWrites() = 0;
    virtual LinkReport link() const = 0;
};

}  // namespace Tolvar::job
