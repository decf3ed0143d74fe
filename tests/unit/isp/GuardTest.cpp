// Register operations refuse to run when no register traffic may go out, and the page write
// refuses a buffer shorter than a page; in both cases the hub library sees no call at all.

#include "tests/support/GuardFixture.h"
#include "tests/unit/isp/IspFixture.h"

namespace Tolvar::testing {

namespace {

using ::testing::IsEmpty;

const GuardCase kGuardCases[] = {
    {"BankErase", [](ManagedConductor& c) { return !c.BankErase(0); }},
    {"WriteData", [](ManagedConductor& c) { return !c.WriteData(0, 0, 0, patternBuffer(256)); }},
    {"SwitchMode", [](ManagedConductor& c) { return !c.SwitchMode(true, 0, 0, 0); }},
    {"ReadCRC", [](ManagedConductor& c) { return c.ReadCRC(0, 0, 0, 0, 0xFF, 0xFF) == 0; }},
    {"Reset", [](ManagedConductor& c) { c.Reset(); return true; }},
};

class GuardTest : public GuardFixture {
protected:
    void scriptHappyChip() override {
        hub().script(0x60, {0x00});
        hub().script(0x6F, {0x10, 0x00});
        hub().script(0x75, {0xDE});
    }
};

}  // namespace

TEST_P(GuardTest, makes_no_call_when_the_library_is_bound_but_no_hub_was_opened) {
    ASSERT_NO_FATAL_FAILURE(bindWithoutOpening());
    expectNoCall();
}

TEST_P(GuardTest, makes_no_call_into_a_library_released_after_opening) {
    ASSERT_NO_FATAL_FAILURE(openThenRelease());
    expectNoCall();
}

TEST_P(GuardTest, makes_no_call_when_the_last_open_failed) {
    ASSERT_NO_FATAL_FAILURE(openThenFailToReopen());
    expectNoCall();
}

INSTANTIATE_TEST_SUITE_P(Operations, GuardTest, ::testing::ValuesIn(kGuardCases), CaseName{});

class ShortPageTest : public IspTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(ShortPageTest, is_refused_before_any_register_access) {
    hub().script(0x6F, {0x10, 0x00});
    const std::vector<uint8_t> buffer = patternBuffer(GetParam());
    EXPECT_FALSE(conductor.WriteData(0, 0, 0, buffer));
    EXPECT_THAT(hub().events, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, ShortPageTest, ::testing::Values(0, 1, 255));

}  // namespace Tolvar::testing
