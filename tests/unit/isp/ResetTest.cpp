/*
 * Checks that Reset sets bit 1 of register 0xEE by reading it, adding 0x02 and writing it back,
 * without a trace line: 0x04 becomes 0x06, and a failed read counts as 0, which gives 0x02.
 */
#include "tests/unit/isp/IspFixture.h"

namespace Tolvar::testing {

namespace {

struct ResetCase {
    const char* name;
    std::vector<uint8_t> reset;   // reads of 0xEE; empty: the read fails
    Lines traffic;
};
TOLVAR_PRINTS_CASE_NAME(ResetCase)

const ResetCase kResetCases[] = {
    {"sets_bit_1_keeping_the_others", {0x04}, {"R EE -> 04", "W EE 06"}},
    {"writes_bit_1_again_when_already_set", {0x02}, {"R EE -> 02", "W EE 02"}},
    {"failed_read_writes_bit_1_alone", {}, {"R EE -> fail", "W EE 02"}},
};

class ResetTest : public IspTest, public ::testing::WithParamInterface<ResetCase> {};

}  // namespace

TEST_P(ResetTest, requests_the_reset_through_0xEE) {
    const ResetCase& c = GetParam();
    // An empty list has no value to script, so it stands for a read that fails.
    if (c.reset.empty()) {
        hub().failingReads.insert(0xEE);
    } else {
        hub().script(0xEE, c.reset);
    }

    conductor.Reset();
    EXPECT_EQ(hub().events, c.traffic);
    EXPECT_THAT(traces(), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ResetTest, ::testing::ValuesIn(kResetCases), CaseName{});

}  // namespace Tolvar::testing
