// Releasing the hardware write protection: the full access list of each variant, its masks,
// its indirect-register selections and its receiving-byte rule.

#include "conductor/ConductorState.h"
#include "tests/unit/variants/VariantFixture.h"

namespace Tolvar::testing {

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

/// A read that answers `value`, or fails when it is empty.
void answer(FakeHubLibrary& hub, uint8_t reg, std::optional<uint8_t> value) {
    if (value) {
        hub.script(reg, {*value});
    } else {
        hub.failingReads.insert(reg);
    }
}

/// While alive, only the second read of 0xF5 fails and leaves the caller's byte untouched:
/// the pin-share and GPO value registers are both read through 0xF5, so the fake's failures,
/// which hold for every read of a register, cannot tell its two reads apart.
class SecondDataReadFails {
public:
    SecondDataReadFails() : original_(detail::state().fn.fn_RH_I2CRead) {
        active_ = this;
        detail::state().fn.fn_RH_I2CRead = &read;
    }
    ~SecondDataReadFails() {
        detail::state().fn.fn_RH_I2CRead = original_;
        active_ = nullptr;
    }

private:
    static uint32_t TOLVAR_CDECL read(hublib::HubHandle hub, uint32_t reg, uint8_t* data,
                                      uint16_t length) {
        if (reg == 0xF5 && ++active_->dataReads_ == 2) {
            fakeHub().events.push_back("R F5 -> fail");
            return 1;
        }
        return active_->original_(hub, reg, data, length);
    }

    static inline SecondDataReadFails* active_ = nullptr;
    hublib::RH_I2CRead_t original_;
    int dataReads_ = 0;
};

// --- RTK1 and RTK3: fixed locations, then an ISP register ------------------------------------

struct FixedCase {
    const char* name;
    std::optional<uint8_t> pinShareRead;  ///< indirect register, read through 0xF5
    std::optional<uint8_t> ispRead;       ///< 0xE3 (RTK1) or 0xE2 (RTK3)
    uint8_t pinShareWritten;
    uint8_t ispWritten;
};
TOLVAR_PRINTS_CASE_NAME(FixedCase)

class Rtk1ProtectionTest : public VariantTest, public ::testing::WithParamInterface<FixedCase> {};

TEST_P(Rtk1ProtectionTest, rewrites_the_low_four_bits_of_0x10_0x0A_and_sets_bit_2_of_0xE3) {
    const FixedCase c = GetParam();
    answer(hub(), 0xF5, c.pinShareRead);
    answer(hub(), 0xE3, c.ispRead);
    conductor.HWWriteProtectionDisable_RTK1();
    EXPECT_EQ(hub().events,
              (Lines{"W F4 9F", "W F5 10", "W F4 0A", R(0xF5, c.pinShareRead),
                     "W F4 0A", W(0xF5, c.pinShareWritten), R(0xE3, c.ispRead),
                     W(0xE3, c.ispWritten)}));
    EXPECT_THAT(traces(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Reads, Rtk1ProtectionTest,
    ::testing::Values(FixedCase{"AB_and_10", 0xAB, 0x10, 0xA1, 0x14},
                      FixedCase{"bit_2_already_set_is_written_again", 0xAB, 0x04, 0xA1, 0x04},
                      FixedCase{"failed_first_read_leaves_zero", std::nullopt, 0x10, 0x01, 0x14},
                      // The receiving byte is cleared once per call: a failed second read
                      // still holds the first value.
                      FixedCase{"failed_second_read_keeps_the_first", 0xAB, std::nullopt, 0xA1,
                                0xAF}),
    CaseName{});

struct Rtk3Case {
    FixedCase reads;
    int32_t pinShare;
    int32_t gpoValue;
    std::string name;
};
TOLVAR_PRINTS_CASE_NAME(Rtk3Case)

class Rtk3ProtectionTest : public VariantTest, public ::testing::WithParamInterface<Rtk3Case> {};

TEST_P(Rtk3ProtectionTest, rewrites_the_low_three_bits_of_0x10_0x02_and_of_0xE2) {
    const FixedCase c = GetParam().reads;
    answer(hub(), 0xF5, c.pinShareRead);
    answer(hub(), 0xE2, c.ispRead);
    conductor.HWWriteProtectionDisable_RTK3(GetParam().pinShare, GetParam().gpoValue);
    EXPECT_EQ(hub().events,
              (Lines{"W F4 9F", "W F5 10", "W F4 02", R(0xF5, c.pinShareRead),
                     "W F4 9F", "W F5 10", "W F4 02", W(0xF5, c.pinShareWritten),
                     R(0xE2, c.ispRead), W(0xE2, c.ispWritten)}));
    EXPECT_THAT(traces(), IsEmpty());
}

std::vector<Rtk3Case> rtk3Cases() {
    const FixedCase reads[] = {
        {"AB_and_FF", 0xAB, 0xFF, 0xA9, 0xFC},
        {"AB_and_03", 0xAB, 0x03, 0xA9, 0x04},
        {"failed_reads_give_01_and_04", std::nullopt, std::nullopt, 0x01, 0x04},
        // Each read starts from a cleared receiving byte.
        {"failed_second_read_gives_zero", 0xAB, std::nullopt, 0xA9, 0x04},
    };
    // The locations are fixed: the arguments change nothing.
    const std::pair<int32_t, int32_t> arguments[] = {{0, 0}, {0x12345, -1}};
    std::vector<Rtk3Case> cases;
    for (const FixedCase& r : reads) {
        for (const auto& [pinShare, gpoValue] : arguments) {
            cases.push_back({r, pinShare, gpoValue,
                             std::string(r.name) + "_with_" + std::to_string(pinShare & 0xFFFF)});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Reads, Rtk3ProtectionTest, ::testing::ValuesIn(rtk3Cases()),
                         CaseName{});

// --- RTK2 and RTK4: the caller's pin-share and GPO value registers ---------------------------

struct CallerCase {
    const char* name;
    int32_t pinShare;
    int32_t gpoValue;
    uint8_t ph, pl, gh, gl;  ///< the selections they stand for
    std::optional<uint8_t> pinShareRead;
    std::optional<uint8_t> gpoRead;
    uint8_t pinShareWritten;
    uint8_t gpoWritten;
    const char* trace;  ///< RTK2's trace of the GPO value read
};
TOLVAR_PRINTS_CASE_NAME(CallerCase)

class Rtk2ProtectionTest : public VariantTest, public ::testing::WithParamInterface<CallerCase> {};

TEST_P(Rtk2ProtectionTest, reselects_the_low_byte_only_and_writes_the_gpo_constant) {
    const CallerCase c = GetParam();
    if (c.pinShareRead) {
        hub().script(0xF5, {*c.pinShareRead, *c.gpoRead});
    } else {
        hub().failingReads.insert(0xF5);
    }
    conductor.HWWriteProtectionDisable_RTK2(c.pinShare, c.gpoValue);
    EXPECT_EQ(hub().events,
              (Lines{"W F4 9F", W(0xF5, c.ph), W(0xF4, c.pl), R(0xF5, c.pinShareRead),
                     W(0xF4, c.pl), W(0xF5, c.pinShareWritten), "W F4 9F", W(0xF5, c.gh),
                     W(0xF4, c.gl), R(0xF5, c.gpoRead), W(0xF4, c.gl), "W F5 01"}));
    EXPECT_THAT(traces(), ElementsAre(c.trace));
}

INSTANTIATE_TEST_SUITE_P(
    Registers, Rtk2ProtectionTest,
    ::testing::Values(
        CallerCase{"A7_and_05", 0x12345, 0x0607, 0x23, 0x45, 0x06, 0x07, 0xA7, 0x05, 0xA1, 0x01,
                   "HW 0xF5 readValue=5"},
        CallerCase{"0F_and_A7", -1, 0x1234, 0xFF, 0xFF, 0x12, 0x34, 0x0F, 0xA7, 0x01, 0x01,
                   "HW 0xF5 readValue=A7"},
        CallerCase{"gpo_written_01_whatever_read", 0x0102, -1, 0x01, 0x02, 0xFF, 0xFF, 0xAB,
                   0xFE, 0xA1, 0x01, "HW 0xF5 readValue=FE"},
        CallerCase{"failed_reads_leave_zero", 0x0A0B, 0x0C0D, 0x0A, 0x0B, 0x0C, 0x0D,
                   std::nullopt, std::nullopt, 0x01, 0x01, "HW 0xF5 readValue=0"}),
    CaseName{});

// The receiving byte is cleared once per call: a failed GPO read still holds the pin-share
// value, and the trace shows it.
TEST_F(VariantTest, rtk2_failed_gpo_read_keeps_the_pin_share_value) {
    hub().script(0xF5, {0xA7});
    SecondDataReadFails failing;
    conductor.HWWriteProtectionDisable_RTK2(0x0102, 0x0304);
    EXPECT_EQ(hub().events, (Lines{"W F4 9F", "W F5 01", "W F4 02", "R F5 -> A7",
                                   "W F4 02", "W F5 A1",
                                   "W F4 9F", "W F5 03", "W F4 04", "R F5 -> fail",
                                   "W F4 04", "W F5 01"}));
    EXPECT_THAT(traces(), ElementsAre("HW 0xF5 readValue=A7"));
}

class Rtk4ProtectionTest : public VariantTest, public ::testing::WithParamInterface<CallerCase> {};

TEST_P(Rtk4ProtectionTest, selects_fully_before_every_access_and_sets_bit_0_of_the_gpo) {
    const CallerCase c = GetParam();
    if (c.pinShareRead) {
        hub().script(0xF5, {*c.pinShareRead, *c.gpoRead});
    } else {
        hub().failingReads.insert(0xF5);
    }
    conductor.HWWriteProtectionDisable_RTK4(c.pinShare, c.gpoValue);
    EXPECT_EQ(hub().events,
              (Lines{"W F4 9F", W(0xF5, c.ph), W(0xF4, c.pl), R(0xF5, c.pinShareRead),
                     "W F4 9F", W(0xF5, c.ph), W(0xF4, c.pl), W(0xF5, c.pinShareWritten),
                     "W F4 9F", W(0xF5, c.gh), W(0xF4, c.gl), R(0xF5, c.gpoRead),
                     "W F4 9F", W(0xF5, c.gh), W(0xF4, c.gl), W(0xF5, c.gpoWritten)}));
    EXPECT_THAT(traces(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Registers, Rtk4ProtectionTest,
    ::testing::Values(
        CallerCase{"A7_and_40", 0x12345, 0x0607, 0x23, 0x45, 0x06, 0x07, 0xA7, 0x40, 0xA1, 0x41,
                   nullptr},
        CallerCase{"bit_0_already_set_is_written_again", -1, 0x1234, 0xFF, 0xFF, 0x12, 0x34,
                   0x0F, 0x01, 0x01, 0x01, nullptr},
        CallerCase{"failed_reads_give_01_and_01", 0x0A0B, 0x0C0D, 0x0A, 0x0B, 0x0C, 0x0D,
                   std::nullopt, std::nullopt, 0x01, 0x01, nullptr}),
    CaseName{});

// Each read starts from a cleared receiving byte: a failed GPO read gives 0, written back 0x01.
TEST_F(VariantTest, rtk4_failed_gpo_read_gives_zero) {
    hub().script(0xF5, {0xA7});
    SecondDataReadFails failing;
    conductor.HWWriteProtectionDisable_RTK4(0x0102, 0x0304);
    EXPECT_EQ(hub().events, (Lines{"W F4 9F", "W F5 01", "W F4 02", "R F5 -> A7",
                                   "W F4 9F", "W F5 01", "W F4 02", "W F5 A1",
                                   "W F4 9F", "W F5 03", "W F4 04", "R F5 -> fail",
                                   "W F4 9F", "W F5 03", "W F4 04", "W F5 01"}));
}

}  // namespace

}  // namespace Tolvar::testing
