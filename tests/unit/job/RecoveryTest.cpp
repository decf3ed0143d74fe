#include "job/Recovery.h"

#include <gtest/gtest.h>

namespace Tolvar::job {

TEST(Recovery, noise_costs_an_attempt_and_a_chip_that_refuses_the_same_way_ends_the_job) {
    const AttemptFailure proofA{Step::Verify, PortStatus::Done, 0x3A, false};
    const AttemptFailure proofB{Step::Verify, PortStatus::Done, 0x7C, false};
    const AttemptFailure erased{Step::Verify, PortStatus::Done, 0xDE, true};
    const AttemptFailure eraseFailed{Step::Erase, PortStatus::NotDone, {}, false};
    const AttemptFailure eraseLink{Step::Erase, PortStatus::LinkFailed, {}, false};
    const AttemptFailure writeTimeout{Step::Write, PortStatus::NotDone, {}, false};
    const AttemptFailure gone{Step::Write, PortStatus::Gone, {}, false};
    struct Case {
        std::vector<AttemptFailure> earlier;
        AttemptFailure now;
        uint32_t attempts;
        RetryVerdict verdict;
    } cases[] = {
        {{}, proofA, 1, RetryVerdict::Retry},
        {{proofA}, proofB, 2, RetryVerdict::Retry},               // another wrong CRC: noise
        {{proofA}, proofA, 2, RetryVerdict::GiveUpSameCrc},       // the same one: worn
        {{}, erased, 1, RetryVerdict::GiveUpErased},              // the writes were refused
        {{}, eraseFailed, 1, RetryVerdict::Retry},
        {{eraseFailed}, eraseFailed, 2, RetryVerdict::GiveUpRefusedTwice},
        {{eraseLink}, eraseFailed, 2, RetryVerdict::Retry},       // the first was the link
        {{writeTimeout}, writeTimeout, 2, RetryVerdict::GiveUpRefusedTwice},
        {{writeTimeout}, proofA, 2, RetryVerdict::Retry},
        {{}, gone, 1, RetryVerdict::GiveUpGone},
        {{proofA, proofB}, AttemptFailure{Step::Verify, PortStatus::Done, 0x11, false}, 3, RetryVerdict::GiveUpAttempts},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const uint32_t allowed = i + 1 == std::size(cases) ? 3 : 8;
        EXPECT_EQ(decideRetry(c.earlier, c.now, c.attempts, allowed), c.verdict) << "case " << i;
    }
}

}  // namespace Tolvar::job
