#pragma once

// The flash engine: whole flash and verify jobs on one chip, reached through a ChipPort. Each
// entry point checks the request first (a bad one touches nothing), then runs the job and
// returns its report; nothing is thrown.

#include <cstdint>
#include <vector>

#include "job/ChipPort.h"
#include "job/Events.h"
#include "job/Plan.h"
#include "job/Proof.h"
#include "job/Report.h"
#include "job/Request.h"
#include "platform/CallingConvention.h"

namespace Tolvar::job {

/// A planned bank, as a dry run shows it.
struct PlannedBank {
    BankPlan bank;
    ProofPlan proof;  ///< how the bank is proven right after it is written
};

/// The work a flash job would do. `report` carries the request's placement and, for a request
/// that cannot be carried out, the bad-input outcome and its message.
struct JobPlan {
    JobReport report;
    std::vector<PlannedBank> banks;
};

/// Plans a flash job without touching anything (a dry run).
TOLVAR_API JobPlan planFlash(const FlashRequest& request);

/// Flashes the image onto the chip behind `port` and proves it: every bank after its write and
/// again after the last write, the banks outside the image unchanged, the mode mark, then the
/// protection and the reset. `hub` names the hub in the report.
TOLVAR_API JobReport flashOn(ChipPort& port, const FlashRequest& request, const JobControl& control = {},
                    const HubInfo& hub = {});

/// Proves that the chip behind `port` holds the image (and the mode mark, when asked for),
/// then resets it; nothing is written.
TOLVAR_API JobReport verifyOn(ChipPort& port, const FlashRequest& request, const JobControl& control = {},
                     const HubInfo& hub = {});

}  // namespace Tolvar::job
