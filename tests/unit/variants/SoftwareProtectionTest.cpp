// Setting and clearing the software write protection: the status-register commands of each
// variant, the status byte, RTK4's data register and 0x77, and the one poll budget that the
// three commands of RTK3 and RTK4 share.

#include <functional>

#include "conductor/ConductorState.h"
#include "tests/unit/variants/VariantFixture.h"

namespace Tolvar::testing {

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

/// One status-register command: set up, data byte, start.
Lines command(uint8_t flashCommand, uint8_t dataRegister, uint8_t status) {
    // Writing 0x68 sets up with bit 0 clear; 0x69 is the same value with bit 0 set and starts the
    // command, so it must come last, after the command and data bytes. The data register is a
    // parameter because RTK4 does not use 0x64 throughout.
    return {"W 60 68", W(0x61, flashCommand), W(dataRegister, status), "W 60 69"};
}

// --- RTK1 ----------------------------------------------------------------------------------

struct EnableCase {
    const char* name;
    bool enable;
    // The byte sent as data: 0xFF to enable, 0x00 to disable. The rest of the traffic is the same
    // both ways.
    uint8_t status;
};
TOLVAR_PRINTS_CASE_NAME(EnableCase)

const EnableCase kEnableCases[] = {{"enable", true, 0xFF}, {"disable", false, 0x00}};

class Rtk1StatusTest : public VariantTest, public ::testing::WithParamInterface<EnableCase> {};

TEST_P(Rtk1StatusTest, one_command_done_at_once_needs_no_sleep) {
    EXPECT_TRUE(conductor.SWWriteProtection_RTK1(GetParam().enable));
    // An unscripted 0x60 answers 00. Bit 0 is clear on the first read, so the poll ends before any
    // "sleep 100" is recorded.
    EXPECT_EQ(hub().events, concat({command(0x01, 0x64, GetParam().status), {"R 60 -> 00"}}));
    EXPECT_THAT(traces(), IsEmpty());
}

TEST_P(Rtk1StatusTest, a_command_that_never_finishes_times_out_after_500_further_reads) {
    // The last scripted value keeps repeating, so this single 0x01 holds the busy bit set for the
    // whole poll.
    hub().script(0x60, {0x01});
    EXPECT_FALSE(conductor.SWWriteProtection_RTK1(GetParam().enable));
    // runThen(0x01, 500, 0x01) gives 501 reads: the first at once, then 500 that each follow a
    // sleep.
    EXPECT_EQ(hub().events, concat({command(0x01, 0x64, GetParam().status),
                                    pollReads(0x60, runThen(0x01, 500, 0x01))}));
}

INSTANTIATE_TEST_SUITE_P(Status, Rtk1StatusTest, ::testing::ValuesIn(kEnableCases), CaseName{});

// --- RTK2 ----------------------------------------------------------------------------------

struct Rtk2Case {
    const char* name;
    bool enable;
    uint8_t status;
    uint8_t controlRead;
    // controlRead with bit 0 set: 0x68 becomes 0x69, while 0x01 already has the bit and is written
    // back unchanged.
    uint8_t controlWritten;
};
TOLVAR_PRINTS_CASE_NAME(Rtk2Case)

class Rtk2StatusTest : public VariantTest, public ::testing::WithParamInterface<Rtk2Case> {};

TEST_P(Rtk2StatusTest, starts_by_setting_bit_0_of_what_0x60_reads_and_never_waits) {
    const Rtk2Case c = GetParam();
    hub().script(0x60, {c.controlRead});
    EXPECT_TRUE(conductor.SWWriteProtection_RTK2(c.enable));
    // Nothing follows the start write, so the result is true without the command being seen to
    // finish. That holds even for busy_already, where bit 0 was set before the start.
    EXPECT_EQ(hub().events, (Lines{"W 60 68", "W 61 01", W(0x64, c.status),
                                   R(0x60, c.controlRead), W(0x60, c.controlWritten)}));
    EXPECT_THAT(traces(), ElementsAre("SWWriteProtection_RTK2"));
}

INSTANTIATE_TEST_SUITE_P(Status, Rtk2StatusTest,
                         ::testing::Values(Rtk2Case{"enable", true, 0xFF, 0x68, 0x69},
                                           Rtk2Case{"disable", false, 0x00, 0x68, 0x69},
                                           Rtk2Case{"busy_already", true, 0xFF, 0x01, 0x01}),
                         CaseName{});

// --- RTK3 and RTK4, polls answering at once ------------------------------------------------

class Rtk3StatusTest : public VariantTest, public ::testing::WithParamInterface<EnableCase> {};

TEST_P(Rtk3StatusTest, twelve_writes_and_three_reads_when_each_command_is_done_at_once) {
    const uint8_t s = GetParam().status;
    EXPECT_TRUE(conductor.SWWriteProtection_RTK3(GetParam().enable));
    // Three rounds of four writes and one read. The order 0x01, 0x31, 0x11 is part of the
    // expectation, and all three send the same status byte through 0x64.
    EXPECT_EQ(hub().events, concat({command(0x01, 0x64, s), {"R 60 -> 00"},
                                    command(0x31, 0x64, s), {"R 60 -> 00"},
                                    command(0x11, 0x64, s), {"R 60 -> 00"}}));
    EXPECT_THAT(traces(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Status, Rtk3StatusTest, ::testing::ValuesIn(kEnableCases), CaseName{});

struct Rtk4Case {
    const char* name;
    bool enable;
    bool is4Byte;
    uint8_t read77;
    // read77 with bit 5 (0x20) cleared and the other bits kept: 0x25 gives 0x05 and 0xFF gives
    // 0xDF. A read of 0x00 is still followed by a write of 0x00.
    uint8_t written77;
    uint8_t status;
    // Only the first command's data register depends on the flash size: 0x64 for 3-byte, 0x01 for
    // 4-byte. The later two use 0x01 in both cases.
    uint8_t firstDataRegister;
};
TOLVAR_PRINTS_CASE_NAME(Rtk4Case)

class Rtk4StatusTest : public VariantTest, public ::testing::WithParamInterface<Rtk4Case> {};

TEST_P(Rtk4StatusTest, clears_bit_5_of_0x77_then_seventeen_accesses_in_all) {
    const Rtk4Case c = GetParam();
    hub().script(0x77, {c.read77});
    EXPECT_TRUE(conductor.SWWriteProtection_RTK4(c.enable, c.is4Byte));
    const Lines expected =
        concat({{R(0x77, c.read77), W(0x77, c.written77)},
                command(0x01, c.firstDataRegister, c.status), {"R 60 -> 00"},
                command(0x31, 0x01, c.status), {"R 60 -> 00"},
                command(0x11, 0x01, c.status), {"R 60 -> 00"}});
    EXPECT_EQ(hub().events, expected);
    // Two accesses to 0x77 plus three commands of four writes and one read: 2 + 3 * 5 = 17.
    EXPECT_EQ(expected.size(), 17u);
    EXPECT_THAT(traces(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Status, Rtk4StatusTest,
    ::testing::Values(Rtk4Case{"enable_3_byte", true, false, 0x25, 0x05, 0xFF, 0x64},
                      Rtk4Case{"enable_4_byte", true, true, 0x00, 0x00, 0xFF, 0x01},
                      Rtk4Case{"disable_3_byte", false, false, 0x20, 0x00, 0x00, 0x64},
                      Rtk4Case{"disable_4_byte", false, true, 0xFF, 0xDF, 0x00, 0x01}),
    CaseName{});

// --- The poll budget shared by the three commands of RTK3 and RTK4 -------------------------

struct ThreeCommandVariant {
    const char* name;
    // Hides the different signatures. RTK4 is bound with is4Byte false, which is why its first
    // data register is 0x64.
    std::function<bool(ManagedConductor&)> protect;  ///< with enable true
    Lines before;                                    ///< traffic before the first command
    // Indexed by command, in the order they are sent.
    uint8_t dataRegisters[3];
};
TOLVAR_PRINTS_CASE_NAME(ThreeCommandVariant)

const ThreeCommandVariant kThreeCommandVariants[] = {
    {"RTK3", [](ManagedConductor& c) { return c.SWWriteProtection_RTK3(true); }, {},
     {0x64, 0x64, 0x64}},
    {"RTK4", [](ManagedConductor& c) { return c.SWWriteProtection_RTK4(true, false); },
     {"R 77 -> 00", "W 77 00"}, {0x64, 0x01, 0x01}},
};

// Each poll's first read is free; only further reads count, summed over the three polls. 300 + 100
// + 99 = 499 passes. 300 + 100 + 100 reaches 500 and fails, although that last read shows the
// command finished. After 499, a poll still succeeds if its first read is 0x00.
struct BudgetCase {
    const char* name;
    /// What each poll that runs reads from 0x60, its first read included.
    std::vector<std::vector<uint8_t>> pollReads;
    bool result;
};
TOLVAR_PRINTS_CASE_NAME(BudgetCase)

const BudgetCase kBudgetCases[] = {
    {"first_poll_300_leaves_199_for_the_rest",
     {runThen(0x01, 300, 0x00), runThen(0x01, 100, 0x00), runThen(0x01, 99, 0x00)}, true},
    {"the_200th_further_read_after_300_fails",
     {runThen(0x01, 300, 0x00), runThen(0x01, 100, 0x00), runThen(0x01, 100, 0x00)}, false},
    {"first_poll_499_leaves_the_second_its_first_read",
     {runThen(0x01, 499, 0x00), {0x00}, {0x00}}, true},
    {"first_poll_499_then_one_further_read_fails",
     {runThen(0x01, 499, 0x00), {0x01, 0x00}}, false},
    {"time_out_in_the_first_poll_sends_no_later_command", {runThen(0x01, 500, 0x01)}, false},
};

class SharedBudgetTest
    : public VariantTest,
      public ::testing::WithParamInterface<std::tuple<ThreeCommandVariant, BudgetCase>> {};

TEST_P(SharedBudgetTest, the_three_polls_draw_on_one_budget) {
    const auto& [variant, c] = GetParam();
    const uint8_t commands[3] = {0x01, 0x31, 0x11};
    std::vector<uint8_t> script;
    Lines expected = variant.before;
    // Runs only over the polls that take place, so after a time-out the expected traffic simply
    // stops. With one entry in pollReads, a second command sent by the variant would break the
    // comparison.
    for (size_t i = 0; i < c.pollReads.size(); ++i) {
        script.insert(script.end(), c.pollReads[i].begin(), c.pollReads[i].end());
        expected = concat({expected, command(commands[i], variant.dataRegisters[i], 0xFF),
                           pollReads(0x60, c.pollReads[i])});
    }
    // All polls read 0x60, so their values form one continuous script. A poll that stopped too
    // early or too late would shift the values for the next one and show up in the events.
    hub().script(0x60, script);
    EXPECT_EQ(variant.protect(conductor), c.result);
    EXPECT_EQ(hub().events, expected);
}

INSTANTIATE_TEST_SUITE_P(Budget, SharedBudgetTest,
                         ::testing::Combine(::testing::ValuesIn(kThreeCommandVariants),
                                            ::testing::ValuesIn(kBudgetCases)),
                         [](const auto& info) {
                             // Joins both names, as in
                             // RTK3_first_poll_300_leaves_199_for_the_rest, because each budget
                             // case runs once per variant and test names must be unique.
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

}  // namespace

}  // namespace Tolvar::testing
