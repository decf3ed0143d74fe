// The verify job: each bank of the image proven by the chip's CRC, the mode mark too when asked
// for; nothing is written, and the chip is reset at the end whatever the flash holds.

#include <algorithm>
#include <chrono>

#include "isp/Crc8.h"
#include "job/Engine.h"
#include "job/JobContext.h"
#include "job/Text.h"
#include "platform/Sleep.h"

namespace Tolvar::job {

namespace {

constexpr uint8_t kModeMarkCrc = 0x36;  // CRC-8 of 0xAA 0x55

using Clock = std::chrono::steady_clock;

// Keeps references only, so the port, request, checked data, reporter and report must outlive it.
// The verdict fields are never reset, so one object serves one run().
class VerifyJob {
public:
    // checked.expected must hold a value here, since it is dereferenced to bind expected_.
    VerifyJob(ChipPort& port, const FlashRequest& request, const detail::Checked& checked,
              detail::Reporter& events, JobReport& report)
        : port_(port), request_(request), checked_(checked), expected_(*checked.expected), events_(events),
          report_(report) {}

    void run();

private:
    uint8_t readCrc(uint64_t first, uint64_t last);
    static JobError interrupted(std::optional<uint32_t> bank);
    void checkStop(std::optional<uint32_t> bank);
    void resetChip();
    void proveBanks();
    bool proveModeMark();

    ChipPort& port_;
    const FlashRequest& request_;
    const detail::Checked& checked_;
    const ExpectedFlash& expected_;
    detail::Reporter& events_;
    JobReport& report_;
    // Empty as long as no bank has failed; run() takes its verdict on the banks from this.
    std::optional<uint32_t> firstBad_;
    std::string firstProblem_;
    uint32_t bad_ = 0;
    // Reason of the latest CRC read that failed without the hub being gone. It is set by readCrc()
    // and read by proveBanks(), which clears it before each bank.
    std::string crcProblem_;
};

// Two kinds of failure part ways here: a hub that is gone ends the job by exception, while any
// other failed read leaves its reason in crcProblem_ and hands back 0, so the caller carries on.
uint8_t VerifyJob::readCrc(uint64_t first, uint64_t last) {
    const CrcResult r = port_.crc(first, last);
    if (r.status == PortStatus::Gone) {
        throw JobError(Outcome::NoDevice,
                       "the hub stopped answering during the verify: plug it in again and verify again",
                       Step::Verify, static_cast<uint32_t>(first / kBankSize));
    }
    if (r.status != PortStatus::Done) {
        crcProblem_ = "the CRC over " + rangeText(first, last) + " could not be read (" + r.detail + ")";
        return 0;
    }
    return r.crc;
}

// Returns the error instead of throwing it, so that the check between banks and the handler in
// run() end the job with the same words.
JobError VerifyJob::interrupted(std::optional<uint32_t> bank) {
    return JobError(Outcome::Interrupted,
                    "interrupted while verifying: nothing was changed; " + runAgain(), Step::Verify,
                    bank);
}

// Covers a stop asked for between two banks; one that arrives during a wait comes out as
// WaitStopped and is turned into the same error by run().
void VerifyJob::checkStop(std::optional<uint32_t> bank) {
    if (events_.stopRequested()) throw interrupted(bank);
}

void VerifyJob::proveBanks() {
    ProofOptions options;
    options.thorough = request_.thorough;
    // Progress is counted in bytes of the image, not in banks: each bank below advances it by the
    // image bytes that lie in it, whether it was proven or not.
    events_.progress(0, expected_.imageSize());
    for (const uint32_t bank : expected_.banks()) {
        checkStop(bank);
        events_.phase(Phase::Verifying, "Verifying bank " + std::to_string(bank), bank);
        const Clock::time_point start = Clock::now();
        // Without this, a read that failed in an earlier bank would be given as the reason for
        // this one.
        crcProblem_.clear();
        const ProofResult result =
            runProof(planProof(expected_, bank, Settlement::all(), checked_.geometry, options),
                     [this](uint64_t first, uint64_t last) { return readCrc(first, last); });
        // An entry is made for a differing bank too, so report_.banks.size() is the number of
        // banks checked, which the closing messages in run() rely on.
        BankReport& entry = report_.banks.emplace_back();
        entry.bank = bank;
        entry.first = bankFirst(bank);
        entry.last = bankLast(bank);
        entry.proven = result.proven;
        detail::recordProof(result, entry);
        entry.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const std::string name = "bank " + std::to_string(bank) + " " + rangeText(bankFirst(bank), bankLast(bank));
        if (result.proven) {
            events_.bank(EventKind::BankProven, entry, name + "  " + detail::provenText(result) + " proven");
        } else {
            // A failed read is named ahead of the proof's own finding, because the proof was then
            // given the 0 from readCrc() and not a CRC of the flash.
            const std::string problem = crcProblem_.empty() ? result.problem : crcProblem_;
            events_.bank(EventKind::BankDiffers, entry, name + "  DIFFERS: " + problem);
            // The loop goes on after a bad bank, so the report covers them all; only the first is
            // kept for the message, and bad_ counts the rest with it.
            if (!firstBad_) {
                firstBad_ = bank;
                firstProblem_ = problem;
            }
            ++bad_;
        }
        events_.advance(expected_.imageBytesIn(bankFirst(bank), bankLast(bank)));
    }
}

// Needs request_.modeMark to be set. A mark in a bank that the image touches gets no report entry
// of its own.
bool VerifyJob::proveModeMark() {
    const uint64_t mark = *request_.modeMark;
    if (expected_.touches(static_cast<uint32_t>(mark / kBankSize))) return true;  // proven with its bank
    events_.phase(Phase::ModeMark, "Verifying the mode mark", static_cast<uint32_t>(mark / kBankSize));
    ModeMarkReport& entry = report_.modeMark.emplace();
    entry.address = mark;
    // Ranges include their last address, so mark to mark + 1 is the two bytes of the mark.
    entry.read = readCrc(mark, mark + 1);
    bool good = entry.read == kModeMarkCrc;
    // The byte at mark is held against kModeMark[0] and the next against kModeMark[1]. Once good
    // is false, no further CRC is read.
    if (request_.thorough) {
        // Each byte by its own CRC too: one CRC-8 cannot tell all values of two bytes apart.
        for (const uint64_t at : {mark, mark + 1}) good = good && readCrc(at, at) == crc8Fill(kModeMark[at - mark], 1);
    }
    entry.proven = good;
    events_.note("mode mark at " + address(mark) + "  CRC " + hex(entry.read, 2) +
                 (good ? " proven" : "  DIFFERS from 0x36"));
    return good;
}

void VerifyJob::resetChip() {
    // Once the reset is asked for, its short wait for the chip to show it is not cut off.
    platform::StoppableWaits unstoppable({});
    const PortResult reset = port_.reset();
    // Set whatever the port answered, since it records the asking; the confirmation needs both a
    // reset that went well and a chip seen to show it.
    report_.resetRequested = true;
    report_.resetConfirmed = reset.ok() && reset.confirmed;
}

// Prepares the chip, proves the banks, then the mode mark, and only then judges: a difference is
// thrown after everything was checked and the chip was reset, so the report is complete by then.
void VerifyJob::run() {
    // Starts true so that a job without a mode mark is judged by its banks alone.
    bool markGood = true;
    try {
        // Every wait of the job, the conductor's own included, looks at the stop request.
        platform::StoppableWaits stoppable([this] { return events_.stopRequested(); });
        events_.phase(Phase::Preparing, "Preparing");
        ChipSetup setup;
        setup.variant = request_.variant;
        setup.fourByte = request_.fourByte;
        // Nothing is written, so the write protection can stay as it is.
        setup.unprotect = false;
        const PrepareResult prepared = port_.prepare(setup);
        if (!prepared.ok()) throw JobError(prepared.outcome, prepared.message, prepared.step);
        proveBanks();
        // The test on the left guards the dereference in proveModeMark().
        markGood = !request_.modeMark || proveModeMark();
    } catch (const platform::WaitStopped&) {
        // The loop over the banks has been left by now, so the bank being verified is asked of the
        // reporter.
        throw interrupted(events_.currentBank());
    }
    if (firstBad_ || !markGood) {
        // A hub that vanished can look like flash that differs, so its presence is checked before
        // the flash is blamed and before a reset is tried.
        if (!port_.hubPresent()) {
            throw JobError(Outcome::NoDevice,
                           "the hub stopped answering during the verify: plug it in again and verify again",
                           Step::Verify, firstBad_);
        }
        // Verifying changed nothing, so the chip may run again whatever it holds.
        resetChip();
        // Bad banks take precedence over a bad mark. With banks 3 and 5 bad out of 8, the text
        // starts "2 of 8 bank(s) do not hold the image (first: bank 3, ".
        const std::string message =
            firstBad_ ? std::to_string(bad_) + " of " + std::to_string(report_.banks.size()) +
                            " bank(s) do not hold the image (first: bank " + std::to_string(*firstBad_) + ", " +
                            firstProblem_ + ")"
                      : "the mode mark at " + address(*request_.modeMark) + " is not 0xAA 0x55";
        throw JobError(Outcome::DeviceFault, message + "; flash the image again", Step::Verify, firstBad_);
    }
    events_.phase(Phase::Resetting, "Resetting");
    resetChip();
    // Ends in "chip reset." when the chip confirmed it, otherwise in "chip reset requested."
    events_.note("Verified: all " + std::to_string(report_.banks.size()) +
                 " bank(s) hold the image, proven by CRC; chip reset" + (report_.resetConfirmed ? "." : " requested."));
}

}  // namespace

namespace detail {

void runVerify(ChipPort& port, const FlashRequest& request, const Checked& checked, Reporter& events,
               JobReport& report) {
    VerifyJob(port, request, checked, events, report).run();
}

}  // namespace detail

// The request is checked before the job uses the port. The checked data lives in the job's body
// because VerifyJob refers to it until run() is done.
JobReport verifyOn(ChipPort& port, const FlashRequest& request, const JobControl& control, const HubInfo& hub) {
    JobReport report;
    report.hub = hub;
    detail::Reporter events(control);
    detail::runJob(report, [&] {
        const detail::Checked checked = detail::checkRequest(request, true, report);
        detail::runVerify(port, request, checked, events, report);
    });
    report.link = port.link();
    return report;
}

}  // namespace Tolvar::job
