/*
 * Checks how OpenDevice brings a hub up, by comparing the fake hub's recorded calls and the trace
 * lines with exact lists. An attempt opens the hub, changes the clock if the speed code asks for
 * it, then configures I2C; a failed attempt closes what it opened and sleeps 100 ms. At most three
 * attempts are made. The result is 0 for success, 1 when the last attempt failed in the I2C set-up
 * and 2 when no hub could be opened. Outcomes must be scripted before the call, since the fake hub
 * consumes them attempt by attempt.
 */
#include "conductor/ConductorState.h"
#include "tests/support/CaseNames.h"
#include "tests/support/ConductorFixture.h"
#include "tests/support/TrafficLines.h"

namespace Tolvar::testing {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class OpenDeviceTest : public ConductorTest {
protected:
    void SetUp() override {
        ConductorTest::SetUp();
        ASSERT_TRUE(conductor.LoadRTKLib(false));
        // Clearing after the load keeps the binding's own events out, so the exact lists can start
        // at OpenHub.
        clearRecord();
    }
};

TEST_F(OpenDeviceTest, opens_and_configures_at_once_without_sleeping) {
    EXPECT_EQ(conductor.OpenDevice(7), 0);
    EXPECT_THAT(hub().events, ElementsAre("OpenHub 7 -> H1", "I2CConfig H1 94 1 00"));
    EXPECT_THAT(traces(), IsEmpty());
    EXPECT_TRUE(detail::state().hubOpen());
}

struct SpeedCase {
    const char* name;
    int32_t speedType;
    // Expected for codes above zero only; 0 and -1 leave the clock alone.
    bool changesClock;
    const char* configured;  ///< the configuration of the hub that follows
};
TOLVAR_PRINTS_CASE_NAME(SpeedCase)

class OpenDeviceSpeedTest : public OpenDeviceTest,
                            public ::testing::WithParamInterface<SpeedCase> {};

// The configuration takes the low byte of the code while the clock decision uses the whole number.
// So 256 (0x100) sends speed byte 00 like code 0 but still overclocks, and -1 sends FF without
// overclocking.
TEST_P(OpenDeviceSpeedTest, speed_code_sets_clock_and_speed_byte) {
    const SpeedCase c = GetParam();
    detail::state().speedType = c.speedType;
    EXPECT_EQ(conductor.OpenDevice(1), 0);
    Lines expected{"OpenHub 1 -> H1"};
    if (c.changesClock) expected.push_back("ChangeMCUClk 1");
    expected.push_back(c.configured);
    EXPECT_EQ(hub().events, expected);
    if (c.changesClock) {
        EXPECT_THAT(traces(), ElementsAre("Hub enable overclocking Success"));
    } else {
        EXPECT_THAT(traces(), IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    SpeedCodes, OpenDeviceSpeedTest,
    ::testing::Values(SpeedCase{"code_0", 0, false, "I2CConfig H1 94 1 00"},
                      SpeedCase{"code_minus_1", -1, false, "I2CConfig H1 94 1 FF"},
                      SpeedCase{"code_256_overclocks", 256, true, "I2CConfig H1 94 1 00"},
                      SpeedCase{"code_3_overclocks", 3, true, "I2CConfig H1 94 1 03"}),
    CaseName{});

TEST_F(OpenDeviceTest, two_failed_opens_then_success) {
    // Only two results are scripted; the third open falls back to success. Handles are numbered by
    // successful opens, so it is H1 and not H3.
    hub().openHubResults = {false, false};
    EXPECT_EQ(conductor.OpenDevice(4), 0);
    EXPECT_THAT(hub().events,
                ElementsAre("OpenHub 4 -> null", "sleep 100", "OpenHub 4 -> null", "sleep 100",
                            "OpenHub 4 -> H1", "I2CConfig H1 94 1 00"));
    EXPECT_THAT(traces(), ElementsAre("fn_RH_OpenHub fail.", "fn_RH_OpenHub fail."));
}

TEST_F(OpenDeviceTest, i2c_setup_failing_every_time_gives_1_and_no_hub) {
    // Every attempt opens a fresh handle and must close it again, or three would leak. The sleep
    // follows the third failure as well, although no attempt comes after it.
    hub().i2cConfigResults = {5, 5, 5};
    EXPECT_EQ(conductor.OpenDevice(4), 1);
    EXPECT_THAT(hub().events,
                ElementsAre("OpenHub 4 -> H1", "I2CConfig H1 94 1 00", "CloseDev H1", "sleep 100",
                            "OpenHub 4 -> H2", "I2CConfig H2 94 1 00", "CloseDev H2", "sleep 100",
                            "OpenHub 4 -> H3", "I2CConfig H3 94 1 00", "CloseDev H3",
                            "sleep 100"));
    EXPECT_THAT(traces(), ElementsAre("fn_RH_I2CConfig fail.", "fn_RH_I2CConfig fail.",
                                      "fn_RH_I2CConfig fail."));
    EXPECT_EQ(detail::state().pDev, nullptr);
    EXPECT_FALSE(detail::state().hubOpen());
}

TEST_F(OpenDeviceTest, only_the_last_attempt_decides_the_code) {
    // The first attempt opens but fails its set-up, which alone would give 1. The two after it
    // fail to open, so the result is 2.
    hub().i2cConfigResults = {1};
    hub().openHubResults = {true, false, false};
    EXPECT_EQ(conductor.OpenDevice(4), 2);
    EXPECT_THAT(traces(), ElementsAre("fn_RH_I2CConfig fail.", "fn_RH_OpenHub fail.",
                                      "fn_RH_OpenHub fail."));
}

TEST_F(OpenDeviceTest, clock_change_is_made_on_every_attempt_that_opened) {
    detail::state().speedType = 1;
    hub().openHubResults = {true, false, true};
    hub().i2cConfigResults = {1};
    // The second clock change returns 7: it adds no success trace, yet the attempt goes on to the
    // I2C set-up and the call still gives 0.
    hub().changeClockResults = {0, 7};
    EXPECT_EQ(conductor.OpenDevice(2), 0);
    EXPECT_THAT(hub().events,
                ElementsAre("OpenHub 2 -> H1", "ChangeMCUClk 1", "I2CConfig H1 94 1 01",
                            "CloseDev H1", "sleep 100", "OpenHub 2 -> null", "sleep 100",
                            "OpenHub 2 -> H2", "ChangeMCUClk 1", "I2CConfig H2 94 1 01"));
    EXPECT_THAT(traces(), ElementsAre("Hub enable overclocking Success", "fn_RH_I2CConfig fail.",
                                      "fn_RH_OpenHub fail."));
}

TEST_F(OpenDeviceTest, unbound_state_makes_no_call_and_gives_2) {
    conductor.UnloadRTKLib();
    // Drops what the unload itself recorded, so that an empty list speaks for OpenDevice alone.
    clearRecord();
    EXPECT_EQ(conductor.OpenDevice(1), 2);
    EXPECT_THAT(hub().events, IsEmpty());
}

TEST_F(OpenDeviceTest, a_hub_opened_before_an_unbind_is_no_longer_usable) {
    ASSERT_EQ(conductor.OpenDevice(1), 0);
    conductor.UnloadRTKLib();
    EXPECT_FALSE(detail::state().hubOpen());
    // Binding again must not revive the old handle; the hub counts as open only after another
    // OpenDevice.
    ASSERT_TRUE(conductor.LoadRTKLib(false));
    EXPECT_FALSE(detail::state().hubOpen());
}

}  // namespace Tolvar::testing
