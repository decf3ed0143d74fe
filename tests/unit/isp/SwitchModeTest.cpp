/*
 * Checks how SwitchMode programs a two-byte mark: AA 55 in user mode, FF FF otherwise. Each case
 * scripts the reads of 0x6F, then compares the register traffic, the burst data and the trace
 * lines. The flash type chosen before the call decides whether 0x01 is written and how long a poll
 * sleeps.
 */
#include "tests/unit/isp/IspFixture.h"

namespace Tolvar::testing {

namespace {

struct MarkCase {
    const char* name;
    bool is4Byte;
    bool userMode;
    uint8_t address, flag1, flag2;
    // Two waits share this list. In {0x00, 0x10, 0x20, 0x00} the first ends at 0x10, when bit 4 is
    // set, and the second, after the start, ends once bit 5 is clear.
    std::vector<uint8_t> control;   // reads of 0x6F
    Lines traffic;
    std::vector<uint8_t> mark;
    Lines traces;
};
TOLVAR_PRINTS_CASE_NAME(MarkCase)

const MarkCase kMarkCases[] = {
    {"user_mode_sends_AA_55", false, true, 0x00, 0x10, 0x00, {0x10, 0x00},
     {"W 6D 02", "W 71 01", "W 64 00", "W 65 10", "W 66 00", "R 6F -> 10", "B 70 len=2",
      "W 6F A0", "R 6F -> 00"},
     {0xAA, 0x55},
     {}},
    {"other_mode_sends_FF_FF", false, false, 0x00, 0x10, 0x00, {0x10, 0x00},
     {"W 6D 02", "W 71 01", "W 64 00", "W 65 10", "W 66 00", "R 6F -> 10", "B 70 len=2",
      "W 6F A0", "R 6F -> 00"},
     {0xFF, 0xFF},
     {}},
    {"4_byte_flash_writes_0_to_0x01_and_polls_at_2_ms", true, true, 0xAB, 0xCD, 0xEF,
     {0x00, 0x10, 0x20, 0x00},
     {"W 6D 02", "W 71 01", "W 01 00", "W 64 AB", "W 65 CD", "W 66 EF",
      "R 6F -> 00", "sleep 2", "R 6F -> 10", "B 70 len=2", "W 6F A0",
      "R 6F -> 20", "sleep 2", "R 6F -> 00"},
     {0xAA, 0x55},
     {"waiteData wait status:500", "waiteData wait status2:499"}},
};

class SwitchModeTest : public IspTest, public ::testing::WithParamInterface<MarkCase> {};

}  // namespace

TEST_P(SwitchModeTest, programs_the_two_byte_mark) {
    const MarkCase& c = GetParam();
    useFlash(c.is4Byte);
    hub().script(0x6F, c.control);

    EXPECT_TRUE(conductor.SwitchMode(c.userMode, c.address, c.flag1, c.flag2));
    EXPECT_EQ(hub().events, c.traffic);
    EXPECT_EQ(hub().bursts, std::vector<std::vector<uint8_t>>{c.mark});
    EXPECT_EQ(traces(), c.traces);
}

INSTANTIATE_TEST_SUITE_P(Cases, SwitchModeTest, ::testing::ValuesIn(kMarkCases), CaseName{});

}  // namespace Tolvar::testing
