// Entering ISP mode: RTK1, RTK3 and RTK4 write the mode bit and wait for it (one WaitTime sleep,
// then 100 ms between reads, one budget of 500 further reads); RTK2 sets it and returns.

#include <functional>

#include "tests/unit/variants/VariantFixture.h"

namespace Tolvar::testing {

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct WaitingVariant {
    const char* name;
    std::function<bool(ManagedConductor&)> enterIsp;
};
TOLVAR_PRINTS_CASE_NAME(WaitingVariant)

class EnterIspWaitTest : public VariantTest,
                         public ::testing::WithParamInterface<WaitingVariant> {
protected:
    // Runs the variant's own sequence directly, so ControlMethod plays no part in these tests.
    bool enterIsp() { return GetParam().enterIsp(conductor); }
};

TEST_P(EnterIspWaitTest, mode_shown_at_once_takes_one_write_one_sleep_one_read) {
    hub().script(0x6F, {0x80});
    EXPECT_TRUE(enterIsp());
    EXPECT_THAT(hub().events, ElementsAre("W 6F 80", "sleep 50", "R 6F -> 80"));
    EXPECT_THAT(traces(), IsEmpty());
}

TEST_P(EnterIspWaitTest, mode_shown_on_the_499th_further_read_succeeds) {
    // The script is 499 zeros and then 0x80. The first read takes one zero and further reads 1 to
    // 498 take the rest, so the bit arrives on further read 499, the last one whose value still
    // counts.
    hub().script(0x6F, runThen(0x00, 499, 0x80));
    EXPECT_TRUE(enterIsp());
    EXPECT_EQ(hub().events, concat({{"W 6F 80", "sleep 50"},
                                    pollReads(0x6F, runThen(0x00, 499, 0x80))}));
    EXPECT_THAT(traces(), IsEmpty());
}

TEST_P(EnterIspWaitTest, mode_shown_on_the_500th_further_read_is_not_examined) {
    // One more zero moves the bit to further read 500. That read is still made and appears in the
    // expected events, but the budget is spent before its value is tested, so the result is false.
    hub().script(0x6F, runThen(0x00, 500, 0x80));
    EXPECT_FALSE(enterIsp());
    EXPECT_EQ(hub().events, concat({{"W 6F 80", "sleep 50"},
                                    pollReads(0x6F, runThen(0x00, 500, 0x80))}));
    EXPECT_THAT(traces(), IsEmpty());
}

TEST_P(EnterIspWaitTest, other_bits_do_not_count_and_are_written_as_zero) {
    // 0x7F has all bits but bit 7 and must keep the wait going, while 0xFF ends it although the
    // other bits are set too. The write is a plain 0x80, not built from a value read first.
    hub().script(0x6F, {0x7F, 0xFF});
    EXPECT_TRUE(enterIsp());
    EXPECT_THAT(hub().events,
                ElementsAre("W 6F 80", "sleep 50", "R 6F -> 7F", "sleep 100", "R 6F -> FF"));
}

TEST_P(EnterIspWaitTest, the_flash_kind_makes_no_difference) {
    conductor.SetIs4ByteFlash(true);
    // Leaves only the traffic of the ISP entry in the record, whatever the setter did.
    clearRecord();
    hub().script(0x6F, {0x00, 0x80});
    EXPECT_TRUE(enterIsp());
    EXPECT_THAT(hub().events,
                ElementsAre("W 6F 80", "sleep 50", "R 6F -> 00", "sleep 100", "R 6F -> 80"));
}

INSTANTIATE_TEST_SUITE_P(
    Variants, EnterIspWaitTest,
    ::testing::Values(WaitingVariant{"RTK1", [](ManagedConductor& c) { return c.EnterISP_RTK1(); }},
                      WaitingVariant{"RTK3", [](ManagedConductor& c) { return c.EnterISP_RTK3(); }},
                      WaitingVariant{"RTK4", [](ManagedConductor& c) { return c.EnterISP_RTK4(); }}),
    CaseName{});

// One read outcome with the byte and the trace that must follow from it.
struct Rtk2Case {
    const char* name;
    std::optional<uint8_t> read;  ///< empty: the read fails
    uint8_t written;
    const char* trace;
};
TOLVAR_PRINTS_CASE_NAME(Rtk2Case)

class EnterIspRtk2Test : public VariantTest, public ::testing::WithParamInterface<Rtk2Case> {};

TEST_P(EnterIspRtk2Test, sets_bit_7_of_what_it_read_traces_it_and_returns_true) {
    const Rtk2Case c = GetParam();
    if (c.read) {
        hub().script(0x6F, {*c.read});
    } else {
        // A failed read leaves the receiving byte at 0, so 0x80 is written, the trace shows 0 and
        // the operation still returns true.
        hub().failingReads.insert(0x6F);
    }
    EXPECT_TRUE(conductor.EnterISP_RTK2());
    // One read and one write make up the whole exchange: RTK2 neither sleeps nor reads the
    // register back.
    EXPECT_THAT(hub().events, ElementsAre(R(0x6F, c.read), W(0x6F, c.written)));
    EXPECT_THAT(traces(), ElementsAre(c.trace));
}

// 0x12 with bit 7 set becomes 0x92, while 0x80 and 0xA7 are written back unchanged. The trace
// shows the value before the change, in upper-case hex without a leading zero, so 0x05 appears as
// 5.
INSTANTIATE_TEST_SUITE_P(
    Reads, EnterIspRtk2Test,
    ::testing::Values(Rtk2Case{"bit_7_clear", 0x12, 0x92, "RTK2 ISP readValue =12"},
                      Rtk2Case{"bit_7_already_set", 0x80, 0x80, "RTK2 ISP readValue =80"},
                      Rtk2Case{"one_hex_digit", 0x05, 0x85, "RTK2 ISP readValue =5"},
                      Rtk2Case{"two_hex_digits", 0xA7, 0xA7, "RTK2 ISP readValue =A7"},
                      Rtk2Case{"failed_read_leaves_zero", std::nullopt, 0x80,
                               "RTK2 ISP readValue =0"}),
    CaseName{});

}  // namespace

}  // namespace Tolvar::testing
