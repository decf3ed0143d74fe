/*
 * Drives decideRetry through a table of failure histories and compares its verdict for each row.
 * Two small builders make the failures, one for a check that read a wrong CRC and one for a step
 * that ended with a status. Rows pair up so that a single difference between the earlier and the
 * current failure turns giving up into a retry.
 */
#include "job/Recovery.h"

#include <gtest/gtest.h>

namespace Tolvar::job {

TEST(Recovery, noise_costs_an_attempt_and_a_chip_that_refuses_the_same_way_ends_the_job) {
    const auto proof = [](uint8_t read, bool erased = false, uint64_t first = 0) {
        AttemptFailure f;
        f.step = Step::Verify;
        f.checkFirst = first;
        f.checkLast = 0xFFFF;
        f.wrongRead = read;
        f.readsErased = erased;
        return f;
    };
    const auto step = [](Step s, PortStatus status) {
        AttemptFailure f;
        f.step = s;
        f.status = status;
        return f;
    };
    // `erased` repeated also matches itself in CRC and range, so its row pins that GiveUpErased
    // wins over GiveUpSameCrc.
    const AttemptFailure proofA = proof(0x3A), proofB = proof(0x7C), erased = proof(0xDE, true);
    const AttemptFailure otherRange = proof(0x3A, false, 0x8000);
    const AttemptFailure eraseFailed = step(Step::Erase, PortStatus::NotDone);
    // Differs from eraseFailed in status alone, so a repeated step with another status must not
    // count as refused twice.
    const AttemptFailure eraseLink = step(Step::Erase, PortStatus::LinkFailed);
    const AttemptFailure writeTimeout = step(Step::Write, PortStatus::NotDone);
    const AttemptFailure gone = step(Step::Write, PortStatus::Gone);
    struct Case {
        std::vector<AttemptFailure> earlier;
        AttemptFailure now;
        // Includes the current failure, so it is one more than the size of `earlier`.
        uint32_t attempts;
        RetryVerdict verdict;
    } cases[] = {
        {{}, proofA, 1, RetryVerdict::Retry},
        {{proofA}, proofB, 2, RetryVerdict::Retry},               // another wrong CRC: noise
        {{proofA}, proofA, 2, RetryVerdict::GiveUpSameCrc},       // the same one: worn
        {{otherRange}, proofA, 2, RetryVerdict::Retry},           // the same value over another range
        {{}, erased, 1, RetryVerdict::Retry},                     // the writes were refused once
        {{erased}, erased, 2, RetryVerdict::GiveUpErased},        // and again: protected
        {{}, eraseFailed, 1, RetryVerdict::Retry},
        {{eraseFailed}, eraseFailed, 2, RetryVerdict::GiveUpRefusedTwice},
        {{eraseLink}, eraseFailed, 2, RetryVerdict::Retry},       // the first was the link
        {{writeTimeout}, writeTimeout, 2, RetryVerdict::GiveUpRefusedTwice},
        {{writeTimeout}, proofA, 2, RetryVerdict::Retry},
        {{}, gone, 1, RetryVerdict::GiveUpGone},
        {{proofA, proofB}, proof(0x11), 3, RetryVerdict::GiveUpAttempts},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // Only the last row, at index 12, meets its limit: 3 attempts of 3. The others stay below
        // 8, so the limit cannot decide them; a new row must go before the last.
        const uint32_t allowed = i + 1 == std::size(cases) ? 3 : 8;
        EXPECT_EQ(decideRetry(c.earlier, c.now, c.attempts, allowed), c.verdict) << "case " << i;
    }
}

}  // namespace Tolvar::job
