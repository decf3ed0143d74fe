// Default register values: twenty constant writes for RTK1, RTK3 and RTK4 (0xED the only
// difference), the last seven of them for RTK2; no reads, no sleeps.

#include <functional>

#include "tests/unit/variants/VariantFixture.h"

namespace Tolvar::testing {

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each row pairs a variant's direct call with the value expected in the 0xED write, so one test
// body serves three variants.
struct DefaultsCase {
    const char* name;
    std::function<void(ManagedConductor&)> setDefaults;
    uint8_t edDefault;
};
TOLVAR_PRINTS_CASE_NAME(DefaultsCase)

class FullDefaultsTest : public VariantTest, public ::testing::WithParamInterface<DefaultsCase> {};

TEST_P(FullDefaultsTest, twenty_writes_in_order_and_nothing_else) {
    GetParam().setDefaults(conductor);
    // Writes, reads and sleeps all land in this one list, so a single comparison checks values,
    // order and count, and an extra read or sleep fails it too.
    EXPECT_EQ(hub().events, fullDefaults(GetParam().edDefault));
    EXPECT_THAT(traces(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Variants, FullDefaultsTest,
    ::testing::Values(
        DefaultsCase{"RTK1", [](ManagedConductor& c) { c.SetDefaultValue_RTK1(); }, 0x88},
        DefaultsCase{"RTK3", [](ManagedConductor& c) { c.SetDefaultValue_RTK3(); }, 0x84},
        DefaultsCase{"RTK4", [](ManagedConductor& c) { c.SetDefaultValue_RTK4(); }, 0x84}),
    CaseName{});

// Spells out RTK1's list by hand, so the parameterised test's fullDefaults() is not the only
// source of the expected values. "W ED 88" means that 0x88 is written to register 0xED.
TEST_F(VariantTest, rtk1_written_out) {
    conductor.SetDefaultValue_RTK1();
    EXPECT_THAT(hub().events,
                ElementsAre("W F4 9F", "W F5 06", "W F4 A0", "W F5 74", "W 1B 02", "W 1C 30",
                            "W 1D 1C", "W 1E 02", "W 1F 00", "W 20 1C", "W 2C 02", "W 2D 00",
                            "W 2E 1C", "W 62 06", "W 63 50", "W 6A 03", "W 6B 0B", "W 6C 00",
                            "W ED 88", "W EE 04"));
}

TEST_F(VariantTest, rtk2_traces_then_writes_seven) {
    conductor.SetDefaultValue_RTK2();
    EXPECT_THAT(hub().events, ElementsAre("W 62 06", "W 63 50", "W 6A 03", "W 6B 0B", "W 6C 00",
                                          "W ED 88", "W EE 04"));
    // The trace is kept in a list apart from the hub events. RTK1, RTK3 and RTK4 must leave that
    // list empty, which is why RTK2 has its own test.
    EXPECT_THAT(traces(), ElementsAre("RTK2 SetDefaultValue"));
}

}  // namespace

}  // namespace Tolvar::testing
