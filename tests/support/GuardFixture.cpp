/*
 * Brings the conductor into states without a usable hub, clearing the record last so that setup
 * calls don't count, and checks that an operation then fails without any library call or trace.
 */
#include "tests/support/GuardFixture.h"

namespace Tolvar::testing {

using ::testing::IsEmpty;

void GuardFixture::bindWithoutOpening() {
    ASSERT_TRUE(conductor.LoadRTKLib(false));
    clearRecord();
}

void GuardFixture::openThenRelease() {
    ASSERT_NO_FATAL_FAILURE(bindAndOpen());
    conductor.UnloadRTKLib();
    clearRecord();
}

void GuardFixture::openThenFailToReopen() {
    ASSERT_NO_FATAL_FAILURE(bindAndOpen());
    // Up to three open attempts within the next OpenDevice are refused.
    hub().openHubResults = {false, false, false};
    ASSERT_EQ(conductor.OpenDevice(1), 2);
    clearRecord();
}

void GuardFixture::expectNoCall() {
    scriptHappyChip();
    EXPECT_TRUE(GetParam().failed(conductor));
    EXPECT_THAT(hub().events, IsEmpty());
    EXPECT_THAT(traces(), IsEmpty());
}

}  // namespace Tolvar::testing
