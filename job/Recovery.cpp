/*
 * Weighs a failed attempt against the latest earlier one only; the first rule that matches
 * decides, so their order matters.
 */
#include "job/Recovery.h"

namespace Tolvar::job {

RetryVerdict decideRetry(const std::vector<AttemptFailure>& earlier, const AttemptFailure& failure,
                         uint32_t attempts, uint32_t maxAttempts) {
    if (failure.status == PortStatus::Gone) return RetryVerdict::GiveUpGone;
    const AttemptFailure* previous = earlier.empty() ? nullptr : &earlier.back();
    const bool proof = failure.step == Step::Verify;
    // Requiring a value in `previous->wrongRead` keeps two proofs that read nothing from comparing
    // equal.
    const bool sameCheck = proof && previous && previous->step == Step::Verify && previous->wrongRead &&
                           previous->wrongRead == failure.wrongRead && previous->checkFirst == failure.checkFirst &&
                           previous->checkLast == failure.checkLast;
    // Must precede the `sameCheck` return, which would otherwise claim a bank that reads erased
    // twice over the same range.
    if (proof && failure.readsErased && (sameCheck || (previous && previous->readsErased))) {
        return RetryVerdict::GiveUpErased;
    }
    if (sameCheck) return RetryVerdict::GiveUpSameCrc;
    const bool refused = (failure.step == Step::Erase || failure.step == Step::Write) &&
                         failure.status == PortStatus::NotDone;
    // An erase refusal followed by a write refusal does not count as twice.
    if (refused && previous && previous->step == failure.step && previous->status == PortStatus::NotDone) {
        return RetryVerdict::GiveUpRefusedTwice;
    }
    // With `maxAttempts` 8, failure 7 is retried and failure 8 gives up.
    if (attempts >= maxAttempts) return RetryVerdict::GiveUpAttempts;
    return RetryVerdict::Retry;
}

}  // namespace Tolvar::job
