#pragma once

// When a bank that did not prove is erased and written again, and when the job gives up on it.
// The policy reads as one table: a hub that is gone gets no second try; a chip that refuses the
// same way twice (an erase that does not leave the bank blank, a page it does not finish, the
// same wrong CRC, a bank that still reads erased after its writes) is worn or protected, not
// noisy, and is reported at once; anything else is noise, which costs another attempt, up to
// the request's number of attempts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job/ChipPort.h"
#include "job/Outcome.h"

namespace Tolvar::job {

/// How one attempt at a bank failed.
struct AttemptFailure {
    Step step = Step::None;  ///< Erase, Write, Verify or FinalVerify
    PortStatus status = PortStatus::Done;  ///< what the port said (Done for a proof that read wrong)
    /// A proof: the range of the check that read wrong, and what it read.
    uint64_t checkFirst = 0;
    uint64_t checkLast = 0;
    std::optional<uint8_t> wrongRead;
    bool readsErased = false;  ///< a proof: that range read as erased, as it did after the erase
};

enum class RetryVerdict : uint8_t {
    Retry,
    GiveUpGone,         ///< the hub no longer answers
    GiveUpRefusedTwice, ///< the erase or the page program failed twice in a row the same way
    GiveUpSameCrc,      ///< the same check read the same wrong CRC twice
    GiveUpErased,       ///< the bank still reads erased after its pages were sent, twice
    GiveUpAttempts,     ///< every attempt the request allows is spent
};

/// Whether `verdict` says the chip refuses the same way each time, which a chip whose
/// preparation was lost does too.
inline bool refusesAlike(RetryVerdict verdict) {
    return verdict == RetryVerdict::GiveUpSameCrc || verdict == RetryVerdict::GiveUpErased ||
           verdict == RetryVerdict::GiveUpRefusedTwice;
}

/// What to do after `failure`, the failure of attempt number `attempts` (1 for the first) at a
/// bank whose earlier failures are `earlier` (oldest first), when `maxAttempts` are allowed.
RetryVerdict decideRetry(const std::vector<AttemptFailure>& earlier, const AttemptFailure& failure,
                         uint32_t attempts, uint32_t maxAttempts);

}  // namespace Tolvar::job
