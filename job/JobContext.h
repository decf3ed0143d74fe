#pragma once

// What the flash and the verify job share inside the engine: the checked request, and the
// events and stop requests of the caller.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "job/ChipPort.h"
#include "job/Events.h"
#include "job/JobError.h"
#include "job/Layout.h"
#include "job/Plan.h"
#include "job/Proof.h"
#include "job/Report.h"
#include "job/Request.h"

namespace Tolvar::job::detail {

/// A request that passed every check: what the flash must hold, where, and the plan.
struct Checked {
    Geometry geometry;
    bool flashSizeGiven = false;
    /// Flash: without the mode mark, which is written once the banks are proven. Verify: with it.
    std::unique_ptr<ExpectedFlash> expected;
    FlashPlan plan;
};

/// Checks `request` for a flash (`verify` false) or a verify job; throws a bad-input JobError
/// that says what to change. Fills in the report's description of the job.
Checked checkRequest(const FlashRequest& request, bool verify, JobReport& report);

/// Runs `job`, turning the JobError (or the exhausted memory) that ends it into the report's
/// outcome, step, bank and message, and timing it.
void runJob(JobReport& report, const std::function<void()>& job);
void recordFailure(JobReport& report, const JobError& error);

/// The caller's listener and stop request, and the events the engine sends.
class Reporter {
public:
    explicit Reporter(const JobControl& control) : control_(control) {}

    void phase(Phase phase, std::string text, std::optional<uint32_t> bank = std::nullopt);
    void progress(uint64_t done, uint64_t total);
    void advance(uint64_t amount) { progress(done_ + amount, total_); }
    void bank(EventKind kind, const BankReport& report, std::string text);
    void note(std::string text);
    void warning(Wording text);
    bool stopRequested() const { return control_.stopRequested && control_.stopRequested(); }
    /// The job is about to change the chip behind `hub`: tells the caller, the first time only.
    void changing(const HubInfo& hub);
    Phase currentPhase() const { return phase_; }
    /// The bank of the phase under way, if it has one.
    std::optional<uint32_t> currentBank() const { return phaseBank_; }

private:
    void send(Event event);

    const JobControl& control_;
    bool changing_ = false;
    Phase phase_ = Phase::Preparing;
    bool phaseSent_ = false;
    std::string phaseText_;
    std::optional<uint32_t> phaseBank_;
    uint64_t done_ = 0;
    uint64_t total_ = 0;
};

void runFlash(ChipPort& port, const FlashRequest& request, const Checked& checked, Reporter& events,
              JobReport& report);
void runVerify(ChipPort& port, const FlashRequest& request, const Checked& checked, Reporter& events,
               JobReport& report);

/// The report's record of a proof: all its checks but the ranges that split pages and read
/// right, which `pageChecks` counts.
void recordProof(const ProofResult& result, BankReport& bank);

/// The account of a proof for a bank's line: "CRC 0x3A" (or two of them, for a bank split in
/// two), and how many ranges that split its pages read right.
std::string provenText(const ProofResult& result);

/// The hint for a chip that refuses writes: which settings decide the protection.
Wording protectionHint(int variant);

}  // namespace Tolvar::job::detail
