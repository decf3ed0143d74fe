#pragma once

// What a job did, for the front ends to render: the outcome and, bank by bank, every attempt
// and every CRC check with what it expected and what it read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job/ChipPort.h"
#include "job/Layout.h"
#include "job/Outcome.h"
#include "job/Wording.h"

namespace Tolvar::job {

/// The hub a job worked through.
struct HubInfo {
    uint32_t instance = 0;
    std::string hwId;
    std::string path;
};

/// One ReadCRC of a proof.
struct CheckRecord {
    uint64_t first = 0;
    uint64_t last = 0;
    /// What the range must read; none for the read of an anchor byte, which tells what a byte
    /// next to a run of zeros holds.
    std::optional<uint8_t> expected;
    uint8_t read = 0;
    bool splitsPages = false;  ///< one of the ranges of a thorough proof
    bool passed() const { return expected && read == *expected; }
};

/// An attempt at a bank that did not prove it.
struct FailedAttempt {
    Step step = Step::None;  ///< Erase, Write, Verify or FinalVerify
    std::string problem;
};

struct BankReport {
    uint32_t bank = 0;
    uint64_t first = 0;
    uint64_t last = 0;
    uint32_t pagesWritten = 0;  ///< pages the bank's image part needs sent
    uint32_t pagesSkipped = 0;  ///< pages of 0xFF only, left to the erase
    uint32_t attempts = 0;      ///< erases and writes of the bank
    bool proven = false;
    /// Left alone: it already held what it must (a job with skip-matching).
    bool matched = false;
    /// Written without an erase: its CRC and that of its first 32 KiB but one byte read erased
    /// before.
    bool eraseLeftOut = false;
    /// The parts of the bank that hold none of the image: erased (or read blank), and 0xFF now.
    std::vector<AddressRange> erasedOutside;
    std::vector<FailedAttempt> failedAttempts;
    /// The checks of the bank's latest proof, without those ranges that split its pages and
    /// read right (`pageChecks` counts them).
    std::vector<CheckRecord> checks;
    uint32_t pageChecks = 0;
    /// A bank of zeros whose proof waits for (waited for) this later bank to be written.
    std::optional<uint32_t> waitingFor;
    std::optional<uint32_t> provenAfter;
    /// Proven again after the last write; none until the job got there.
    std::optional<bool> provenAtEnd;
    double seconds = 0;  ///< time spent on the bank: erases, writes and proofs
};

struct ModeMarkReport {
    uint64_t address = 0;
    uint8_t expected = 0x36;  ///< CRC-8 of 0xAA 0x55
    uint8_t read = 0;
    bool proven = false;
    /// The bank that holds the mark proven whole afterwards (image, mark and blank).
    bool bankProven = false;
};

/// The banks a flash job leaves alone, read before the first erase and again at the end.
struct SurveyReport {
    uint32_t firstBank = 0;
    uint32_t banks = 0;          ///< banks outside the job within the part
    uint32_t reads = 0;          ///< CRCs over runs of banks, before and after
    /// Runs of banks that read otherwise at the end than before: "first-last" bank numbers.
    std::vector<std::pair<uint32_t, uint32_t>> changed;
};

struct JobReport {
    Outcome outcome = Outcome::Ok;
    Step step = Step::None;        ///< the step that failed
    std::optional<uint32_t> bank;  ///< the bank the failing step worked on
    std::string message;           ///< one line: what failed and what to try; empty when ok
    /// The message with the settings it names and the steps it advises marked, for a front end
    /// that names them its own way.
    Wording wording;

    bool verify = false;  ///< a verify job (nothing written)
    bool dryRun = false;  ///< a plan only: nothing was touched
    HubInfo hub;
    std::string imageName;
    uint64_t imageSize = 0;  ///< bytes of data
    uint64_t offset = 0;     ///< where the image's data starts
    /// Where the image gives data: one range for a raw image, one per segment of an image that
    /// places its data itself.
    std::vector<AddressRange> segments;
    int variant = 0;
    bool fourByte = false;
    uint64_t flashSize = 0;  ///< given, or what the addresses reach
    bool flashSizeGiven = false;

    /// Proven also over ranges that split every page: asked for, or the job escalated to it.
    bool thorough = false;
    /// Why the job proved every bank the thorough way without being asked (a sign that the
    /// link is unreliable).
    std::optional<std::string> escalation;
    std::vector<BankReport> banks;
    uint64_t pagesToSend = 0;
    uint64_t pagesSkipped = 0;
    std::optional<ModeMarkReport> modeMark;
    std::optional<SurveyReport> survey;
    bool protectionRequested = false;
    bool protectionConfirmed = false;
    bool resetRequested = false;
    bool resetConfirmed = false;
    LinkReport link;
    double seconds = 0;

    bool ok() const { return outcome == Outcome::Ok; }
    /// Banks written (erased and written, or written onto a bank that read blank) and proven.
    uint32_t banksWritten() const {
        uint32_t n = 0;
        for (const BankReport& b : banks) n += b.proven && !b.matched;
        return n;
    }
    /// Banks the job would have erased that read blank already and were written without it.
    uint32_t erasesLeftOut() const {
        uint32_t n = 0;
        for (const BankReport& b : banks) n += b.eraseLeftOut;
        return n;
    }
    /// Banks left alone, since they already held the image.
    uint32_t banksLeftAlone() const {
        uint32_t n = 0;
        for (const BankReport& b : banks) n += b.matched;
        return n;
    }
    /// The proof the banks got: "thorough" when every proven bank was proven also over ranges
    /// that split its pages (asked for, escalated to, or left alone so proven), else "default";
    /// empty when no bank was proven.
    std::string proofName() const {
        bool any = false, split = thorough;
        if (!split && !verify) {
            split = true;
            for (const BankReport& b : banks) split = split && (!b.proven || b.matched);
        }
        for (const BankReport& b : banks) any = any || b.proven;
        return !any ? "" : split ? "thorough" : "default";
    }
};

/// The report's name before verify jobs shared it.
using FlashReport [[deprecated("the report of a flash or verify job is job::JobReport")]] = JobReport;

}  // namespace Tolvar::job
