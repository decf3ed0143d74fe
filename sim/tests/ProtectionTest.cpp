// What the chip demands before its flash takes a write: ISP mode, its default registers, the
// hardware write protection released by the variant's own sequence, and the software
// protection cleared. A host that skips any of them gets no error, only a wrong CRC, and the
// log names the rule it broke.

#include <array>

#include "isp/Crc8.h"
#include "sim/tests/SimHost.h"

namespace RhSimTest {
namespace {

using Step = ChipHost::Step;

struct Case {
    int variant;
    std::optional<Step> skipped;
    const char* rule;  ///< what the log says, or null when nothing is skipped
};

std::string name(const ::testing::TestParamInfo<Case>& info) {
    static const char* const steps[] = {"isp_mode", "defaults", "hardware", "software"};
    const Case& c = info.param;
    return "rtk" + std::to_string(c.variant) + "_skips_" +
           (c.skipped ? steps[static_cast<int>(*c.skipped)] : "nothing");
}

std::vector<Case> allCases() {
    std::vector<Case> cases;
    for (int v = 1; v <= 4; ++v) {
        cases.push_back({v, std::nullopt, nullptr});
        cases.push_back({v, Step::IspMode, "ignored: chip not in ISP mode"});
        cases.push_back({v, Step::Defaults, "ignored: defaults not written"});
        cases.push_back({v, Step::Hardware, "ignored: hardware write protection active"});
        cases.push_back({v, Step::Software, "ignored: flash block-protected"});
    }
    return cases;
}

class ProtectionTest : public SimTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        SimTest::SetUp();
        start({{"chip", {{"variant", GetParam().variant}}}});
        openHub();
    }
    ChipHost host() const { return chip(GetParam().variant); }

    void expectRuleLogged() {
        if (GetParam().rule) EXPECT_NE(log().find(GetParam().rule), std::string::npos) << log();
        else EXPECT_EQ(stats().ruleBreaks, 0u) << log();
    }
};

TEST_P(ProtectionTest, program_needs_every_preparation_step) {
    ChipHost c = host();
    c.prepare(GetParam().skipped);
    const auto data = pattern(256, 0x21);
    c.program(0x40000, data);
    std::vector<uint8_t> bank(0x10000, 0xFF);
    std::copy(data.begin(), data.end(), bank.begin());
    const uint8_t expected = GetParam().skipped ? Tolvar::kErasedBankCrc : hostCrc(bank);
    EXPECT_EQ(c.crc(0x40000, 0x4FFFF), expected);
    expectRuleLogged();
}

TEST_P(ProtectionTest, erase_needs_every_preparation_step) {
    // A first session writes data, sets the software protection again and resets the chip,
    // which puts the write-protect pin back to protecting.
    ChipHost c = host();
    c.prepare();
    c.program(0x20000, pattern(256, 0x42));
    c.writeSoftwareProtection(true);
    c.reset();
    const uint8_t written = c.crc(0x20000, 0x2FFFF);
    ASSERT_NE(written, Tolvar::kErasedBankCrc);
    sim().ResetStats();

    c.prepare(GetParam().skipped);
    c.erase(2);
    EXPECT_EQ(c.crc(0x20000, 0x2FFFF), GetParam().skipped ? written : Tolvar::kErasedBankCrc);
    expectRuleLogged();
}

INSTANTIATE_TEST_SUITE_P(Variants, ProtectionTest, ::testing::ValuesIn(allCases()), name);

using IspTest = SimTest;

TEST_F(IspTest, isp_mode_shows_after_its_entry_delay) {
    start({{"time_scale", 1}, {"timing", {{"call_latency_ms", 0}, {"isp_entry_ms", 20}}}});
    openHub();
    ChipHost c = chip();
    c.w(0x6F, 0x80);
    EXPECT_EQ(c.r(0x6F) & 0x80, 0x00);
    EXPECT_TRUE(c.waitFor(0x6F, 0x80, true));
}

TEST_F(IspTest, reset_leaves_isp_mode_and_restores_the_power_on_registers) {
    start();
    openHub();
    ChipHost c = chip();
    c.prepare();
    c.w(0x77, 0x20);
    EXPECT_EQ(c.r(0x6F) & 0x80, 0x80);
    c.reset();
    EXPECT_EQ(c.r(0x6F) & 0x80, 0x00);
    EXPECT_EQ(c.r(0x62), 0x00);  // the defaults are gone with it
    EXPECT_EQ(c.r(0x77), 0x00);
    EXPECT_EQ(c.r(0xE3), 0x10);  // so is the hardware release
    EXPECT_EQ(stats().chipResets, 1u);
    c.program(0, std::array<uint8_t, 1>{0x00});
    EXPECT_EQ(c.crc(0, 0xFFFF), Tolvar::kErasedBankCrc);
}

TEST_F(IspTest, engine_starts_keep_isp_mode_and_bit_7_clear_leaves_it) {
    start();
    openHub();
    ChipHost c = chip();
    c.prepare();
    c.program(0, std::array<uint8_t, 1>{0x00});  // writes 0xA0
    c.crc(0, 0);                                 // writes back what it read, bit 2 set
    EXPECT_EQ(c.r(0x6F) & 0x80, 0x80);
    c.w(0x6F, 0x00);
    EXPECT_EQ(c.r(0x6F) & 0x80, 0x00);
    // Without ISP mode an engine start does not request it.
    c.w(0x6F, 0xA0);
    EXPECT_EQ(c.r(0x6F) & 0x80, 0x00);
}

TEST_F(IspTest, rtk2_and_rtk4_protect_through_their_configured_pin_registers) {
    for (int variant : {2, 4}) {
        start({{"state_dir", (dir / std::to_string(variant)).string()},
               {"chip", {{"variant", variant}, {"pin_share_reg", "0x2345"}, {"gpo_value_reg", "0x2346"}}}});
        openHub();
        ChipHost aimedElsewhere(hub, variant);  // at the default pin registers
        aimedElsewhere.prepare();
        aimedElsewhere.program(0, std::array<uint8_t, 1>{0x00});
        EXPECT_EQ(aimedElsewhere.crc(0, 0xFFFF), Tolvar::kErasedBankCrc) << variant;
        EXPECT_NE(log().find("pin share 0x23:0x45 does not put the pin on the GPO"), std::string::npos);

        ChipHost aimed(hub, variant, false, 0x2345, 0x2346);
        aimed.prepare();
        aimed.program(0, std::array<uint8_t, 1>{0x00});
        EXPECT_NE(aimed.crc(0, 0xFFFF), Tolvar::kErasedBankCrc) << variant;
        stop();
    }
}

TEST_F(IspTest, rtk4_on_four_byte_flash_takes_the_status_byte_from_0x01) {
    start({{"chip", {{"variant", 4}, {"flash_size", 32 << 20}}}});
    openHub();
    ChipHost c(hub, 4, true);
    c.enterIsp();
    c.writeDefaults();
    c.releaseHardware();
    c.w(0x64, 0xFF);  // a stale byte in 0x64 must not matter
    c.writeSoftwareProtection(false);
    c.erase(0x100);
    c.program(0x1000000, std::array<uint8_t, 1>{0x00});
    EXPECT_NE(c.crc(0x1000000, 0x100FFFF), Tolvar::kErasedBankCrc);
    EXPECT_EQ(stats().ruleBreaks, 0u) << log();
}

}  // namespace
}  // namespace RhSimTest
