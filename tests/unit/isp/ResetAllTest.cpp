/*
 * Runs ResetAll against a scripted hub and compares the hub traffic and the trace lines with a
 * table of cases. A case scripts how the hub open and its I2C set-up answer and what register 0x6F
 * reads. With a control method of 1 or 2, an open that succeeds is followed by entering ISP mode
 * and then by the reset through 0xEE; with 0 the run stops after the open. The record is cleared
 * just before the call, so the comparison starts at ResetAll.
 */
#include <deque>

#include "tests/unit/isp/IspFixture.h"

namespace Tolvar::testing {

namespace {

const Lines kOpenHub5 = {"OpenHub 5 -> H1", "I2CConfig H1 94 1 00"};

struct ResetAllCase {
    const char* name;
    bool unbound;
    int32_t controlMethod;
    // Empty lets the open succeed; each false makes one open return null, and three of them
    // exhaust the attempts.
    std::deque<bool> openHubResults;
    // A non-zero result is a failure. The opened handle is then closed before the 100 ms pause, so
    // {1, 1, 1} uses up H1, H2 and H3.
    std::deque<uint32_t> i2cConfigResults;
    // The last value repeats: a lone 0x00 keeps bit 7 clear through the further polls, so the wait
    // runs out and 0xEE is left alone.
    std::vector<uint8_t> control;   // reads of 0x6F
    Lines events;
    Lines traces;
};
TOLVAR_PRINTS_CASE_NAME(ResetAllCase)

const ResetAllCase kResetAllCases[] = {
    {"unbound_library_fails_the_open_with_no_call", true, 1, {}, {}, {0x80}, {},
     {"RTK OpenDevice fail 2"}},
    {"hub_that_never_opens_ends_after_fail_2", false, 1, {false, false, false}, {}, {0x80},
     {"OpenHub 5 -> null", "sleep 100", "OpenHub 5 -> null", "sleep 100", "OpenHub 5 -> null",
      "sleep 100"},
     {"fn_RH_OpenHub fail.", "fn_RH_OpenHub fail.", "fn_RH_OpenHub fail.",
      "RTK OpenDevice fail 2"}},
    {"i2c_setup_that_always_fails_ends_after_fail_1", false, 1, {}, {1, 1, 1}, {0x80},
     {"OpenHub 5 -> H1", "I2CConfig H1 94 1 00", "CloseDev H1", "sleep 100",
      "OpenHub 5 -> H2", "I2CConfig H2 94 1 00", "CloseDev H2", "sleep 100",
      "OpenHub 5 -> H3", "I2CConfig H3 94 1 00", "CloseDev H3", "sleep 100"},
     {"fn_RH_I2CConfig fail.", "fn_RH_I2CConfig fail.", "fn_RH_I2CConfig fail.",
      "RTK OpenDevice fail 1"}},
    {"no_variant_selected_opens_and_stops", false, 0, {}, {}, {0x80}, kOpenHub5,
     {"RTK OpenDevice success"}},
    {"rtk1_in_isp_mode_resets", false, 1, {}, {}, {0x80},
     concat({kOpenHub5, {"W 6F 80", "sleep 50", "R 6F -> 80", "R EE -> 04", "W EE 06"}}),
     {"RTK OpenDevice success"}},
    {"rtk1_enter_isp_time_out_does_not_reset", false, 1, {}, {}, {0x00},
     concat({kOpenHub5, {"W 6F 80", "sleep 50", "R 6F -> 00"},
             furtherReads(500, 100, "R 6F -> 00")}),
     {"RTK OpenDevice success"}},
    {"rtk2_always_resets_after_an_open", false, 2, {}, {}, {0x05},
     concat({kOpenHub5, {"R 6F -> 05", "W 6F 85", "R EE -> 04", "W EE 06"}}),
     {"RTK OpenDevice success", "RTK2 ISP readValue =5"}},
};

class ResetAllTest : public ConductorTest, public ::testing::WithParamInterface<ResetAllCase> {};

}  // namespace

TEST_P(ResetAllTest, reopens_the_selected_hub_enters_isp_and_resets) {
    const ResetAllCase& c = GetParam();
    ASSERT_TRUE(conductor.LoadRTKLib(false));
    conductor.SetDeviceId(5);
    conductor.SetControlMethod(c.controlMethod);
    if (c.unbound) conductor.UnloadRTKLib();
    hub().openHubResults = c.openHubResults;
    hub().i2cConfigResults = c.i2cConfigResults;
    hub().script(0x6F, c.control);
    hub().script(0xEE, {0x04});
    clearRecord();

    conductor.ResetAll();
    EXPECT_EQ(hub().events, c.events);
    EXPECT_EQ(traces(), c.traces);
}

INSTANTIATE_TEST_SUITE_P(Paths, ResetAllTest, ::testing::ValuesIn(kResetAllCases), CaseName{});

}  // namespace Tolvar::testing
