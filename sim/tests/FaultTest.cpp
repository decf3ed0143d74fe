// Every fault, set once through the configuration and once through RHSIM_SetFault: each must
// show the same way to a host.

#include <array>

#include "isp/Crc8.h"
#include "sim/tests/SimHost.h"

namespace RhSimTest {
namespace {

/// Whether a fault comes from the configuration or from a control call.
enum class Source { Config, Call };

// Each TEST_P below runs once per source. With Config the fault is in the configuration from the
// start; with Call the world starts without it and RHSIM_SetFault adds it, which also restarts the
// fault counters.
class FaultTest : public SimTest, public ::testing::WithParamInterface<Source> {
protected:
    /// Starts the world with one fault set the way the test parameter says.
    void startWith(const char* name, const nlohmann::json& value, nlohmann::json more = {}) {
        // An omitted `more` is a JSON null; start() is given an empty object instead.
        if (more.is_null()) more = nlohmann::json::object();
        if (GetParam() == Source::Config) {
            // Adds one key to "faults", so others already in `more`, such as a seed, stay.
            more["faults"][name] = value;
            start(more);
        } else {
            start(more);
            // A string is passed bare, as dump() would put quotes around it: crc, not "crc". Other
            // values are dumped, so 2 becomes "2" and true becomes "true".
            const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
            ASSERT_EQ(sim().SetFault(name, text.c_str()), 0) << sim().LastError();
        }
    }
};

TEST_P(FaultTest, open_fails_for_the_first_attempts) {
    startWith("open_failures", 2);
    EXPECT_EQ(sim().OpenHub(kHub), nullptr);
    EXPECT_EQ(sim().OpenHub(kHub), nullptr);
    EXPECT_NE(sim().OpenHub(kHub), nullptr);
}

TEST_P(FaultTest, i2c_config_fails_for_the_first_attempts) {
    startWith("i2c_config_failures", 1);
    // Opened directly, because the fixture's openHub() also sets up I2C and would use up the one
    // failure.
    void* h = sim().OpenHub(kHub);
    EXPECT_NE(sim().I2CConfig(h, kChip, 1, 0), 0u);
    EXPECT_EQ(sim().I2CConfig(h, kChip, 1, 0), 0u);
}

TEST_P(FaultTest, failed_single_accesses_leave_the_buffer_and_the_chip_untouched) {
    startWith("access_failure_rate", 1.0);
    openHub();
    uint8_t byte = 0x5A;
    EXPECT_EQ(sim().I2CRead(hub, 0xE3, &byte, 1), 5u);
    EXPECT_EQ(byte, 0x5A);
    EXPECT_EQ(sim().I2CWrite(hub, 0x6F, &byte, 1), 5u);
    // The fault must be off before the chip is looked at, or this read would fail too.
    ASSERT_EQ(sim().SetFault("access_failure_rate", "0"), 0);
    EXPECT_EQ(chip().r(0x6F) & 0x80, 0x00);
}

TEST_P(FaultTest, access_failures_follow_the_seed) {
    // Records for 64 single reads which of them failed, as a pattern to compare between runs.
    const auto failures = [&] {
        std::vector<bool> failed;
        for (int i = 0; i < 64; ++i) {
            uint8_t byte = 0;
            failed.push_back(sim().I2CRead(hub, 0x64, &byte, 1) != 0);
        }
        return failed;
    };
    // The seed comes from the configuration for both sources; only the rate takes the way under
    // test.
    startWith("access_failure_rate", 0.5, {{"faults", {{"seed", 42}}}});
    openHub();
    const auto first = failures();
    stop();
    // A new start seeds the dice again, so the same reads must fail in the same places.
    startWith("access_failure_rate", 0.5, {{"faults", {{"seed", 42}}}});
    openHub();
    EXPECT_EQ(failures(), first);
    // Two runs that failed always or never would match as well. At a rate of 0.5 about 32 of 64
    // reads fail, so more than 10 of each kind shows that the dice were really rolled.
    EXPECT_GT(std::count(first.begin(), first.end(), true), 10);
    EXPECT_GT(std::count(first.begin(), first.end(), false), 10);
}

TEST_P(FaultTest, a_dropped_burst_leaves_the_old_page_buffer_to_be_programmed) {
    startWith("burst_drop_rate", 1.0);
    openHub();
    ChipHost c = chip();
    c.prepare();
    const auto data = pattern(256, 3);
    // The burst is lost but the program command still runs, writing whatever the page buffer held
    // before.
    c.program(0, data);
    std::vector<uint8_t> flash(256);
    ASSERT_EQ(sim().ReadFlash(kHub, 0, flash.data(), 256), 0);
    EXPECT_EQ(flash, std::vector<uint8_t>(256, 0x00));  // the buffer's power-on contents
    EXPECT_NE(log().find("burst of 256 bytes lost"), std::string::npos);
    EXPECT_NE(log().find("program without new data in 0x70"), std::string::npos);
}

TEST_P(FaultTest, corrupted_bursts_reach_the_flash_with_one_byte_changed) {
    startWith("burst_corrupt_rate", 1.0);
    openHub();
    ChipHost c = chip();
    c.prepare();
    const auto data = pattern(256, 3);
    c.program(0, data);
    std::vector<uint8_t> flash(256);
    ASSERT_EQ(sim().ReadFlash(kHub, 0, flash.data(), 256), 0);
    size_t differing = 0;
    // Each comparison adds 0 or 1, so the sum is the number of bytes that differ.
    for (size_t i = 0; i < 256; ++i) differing += flash[i] != data[i];
    EXPECT_EQ(differing, 1u);
}

TEST_P(FaultTest, a_stuck_busy_bit_never_clears) {
    // `reads` is the level at which the bit sticks. The command, program and crc bits stay set, as
    // if the work never ended; the ready bit stays clear, as if the chip never became ready.
    struct Stuck { const char* name; uint8_t reg; uint8_t mask; bool reads; };
    const Stuck cases[] = {{"command", 0x60, 0x01, true}, {"program", 0x6F, 0x20, true},
                           {"crc", 0x6F, 0x04, true}, {"ready", 0x6F, 0x10, false}};
    for (const Stuck& s : cases) {
        startWith("stuck_busy", s.name);
        openHub();
        EXPECT_EQ((chip().r(s.reg) & s.mask) != 0, s.reads) << s.name;
        // The next round starts a world of its own, so that one stuck bit is tested at a time.
        stop();
    }
}

TEST_P(FaultTest, hubs_vanish_after_the_given_number_of_calls) {
    startWith("disconnect_after_calls", 3);
    // The calls so far: RH_ConfigLog2, RH_InitLib (and RHSIM_SetFault, which is no hub call,
    // starts the count anew).
    const int used = GetParam() == Source::Config ? 2 : 0;
    // From the configuration two calls are already counted, so one open succeeds as the third.
    // After RHSIM_SetFault the count is 0 and three opens succeed. Either way the next open is
    // call 4 and fails.
    for (int i = used; i < 3; ++i) EXPECT_NE(sim().OpenHub(kHub), nullptr) << i;
    EXPECT_EQ(sim().OpenHub(kHub), nullptr);
    void* list = nullptr;
    // Preset to 9 so that the 0 checked below must have been written by the call: the listing
    // succeeds with an empty list.
    uint32_t count = 9;
    EXPECT_EQ(sim().ListAllHubDev(&list, &count), 1);
    EXPECT_EQ(count, 0u);
    sim().FreeDevList(list);
}

TEST_P(FaultTest, a_failing_pd_update_stops_at_its_progress_and_keeps_the_version) {
    startWith("pd_update_fail_at", 50);
    const auto file = dir / "fw.bin";
    // The image carries version 0x0200, which differs from the device's 0x0100, so an update that
    // went through by mistake would show.
    ASSERT_EQ(std::system(("'" RHHUB_MKFW_PATH "' --version 0x0200 -o '" + file.string() + "' >/dev/null").c_str()), 0);
    void* h = sim().OpenHub(kHub);
    void* pd = sim().OpenPDByHub(h, 0xAC);
    // The callback is a plain function pointer, so its lambda can capture nothing and needs a
    // static to write to. The vector outlives the test and is cleared for the run with the other
    // source.
    static std::vector<int32_t> reports;
    reports.clear();
    // 0 means failure here, as opposed to the 1 that the version read below returns for success.
    EXPECT_EQ(sim().UpdateDev(pd, file.c_str(), [](int32_t p) { reports.push_back(p); }), 0);
    EXPECT_EQ(reports, (std::vector<int32_t>{0, 10, 20, 30, 40, 50}));
    uint16_t version = 0;
    EXPECT_EQ(sim().ReadDevVersion(pd, &version), 1);
    EXPECT_EQ(version, 0x0100);
}

TEST_P(FaultTest, forgotten_program_registers_refuse_a_program_that_does_not_write_them_again) {
    startWith("forget_program_registers", true);
    openHub();
    ChipHost c = chip();
    c.prepare();
    c.program(0x1000, pattern(256, 1));
    EXPECT_EQ(c.r(0x6D), 0x00);
    EXPECT_EQ(c.r(0x71), 0x00);
    // The next page as a lean host sends it: the address byte that changes, data, start.
    c.w(0x65, 0x11);
    // The burst may only be sent once the ready bit (0x10) is set.
    ASSERT_TRUE(c.waitFor(0x6F, 0x10, true));
    c.burst(pattern(256, 2));
    // 0x80 keeps ISP mode on and 0x20 starts the program. As 0x6D was not written again, the chip
    // ignores it.
    c.w(0x6F, 0xA0);
    std::vector<uint8_t> page(256);
    ASSERT_EQ(sim().ReadFlash(kHub, 0x1100, page.data(), 256), 0);
    // 0xFF is the erased state: nothing reached the second page.
    EXPECT_EQ(page, std::vector<uint8_t>(256, 0xFF));
    EXPECT_NE(log().find("program ignored: 0x6D holds 0x00, not Page Program (0x02) (0x6D and 0x71 "
                         "clear after each program: forget_program_registers)"),
              std::string::npos)
        << log();
    c.program(0x1100, pattern(256, 2));  // written again: programmed
    ASSERT_EQ(sim().ReadFlash(kHub, 0x1100, page.data(), 256), 0);
    EXPECT_EQ(page, pattern(256, 2));
}

TEST_P(FaultTest, set_up_registers_read_0x00_while_the_chip_uses_what_was_written) {
    startWith("no_register_readback", true);
    openHub();
    ChipHost c = chip();
    c.prepare();
    // For the host these registers read back 0x00 whatever was written. The values left here do no
    // harm, since program() below writes the ones it needs.
    for (uint8_t reg : {0x01, 0x64, 0x65, 0x66, 0xA3, 0x72, 0x73, 0x74, 0x6D, 0x71, 0x61}) {
        c.w(reg, 0x5A);
        EXPECT_EQ(c.r(reg), 0x00) << "register " << int(reg);
    }
    // Registers that report or hold state read as ever.
    EXPECT_EQ(c.r(0x6F) & 0x80, 0x80);
    EXPECT_EQ(c.r(0x62), 0x06);
    EXPECT_EQ(c.r(0xE3) & 0x04, 0x04);
    const auto data = pattern(256, 3);
    // The address has two bytes that are not zero, 0x02 and 0x03. Had the chip worked with the
    // 0x00 it shows instead of what was written, the page would have landed elsewhere.
    c.program(0x20300, data);
    std::vector<uint8_t> page(256);
    ASSERT_EQ(sim().ReadFlash(kHub, 0x20300, page.data(), 256), 0);
    EXPECT_EQ(page, data);
    // The end address is inclusive: 0x20300 to 0x203FF is 256 bytes, the same ones hostCrc covers.
    EXPECT_EQ(c.crc(0x20300, 0x203FF), hostCrc(data));
}

// Only the result of a good I2C access changes, here from 0 to 1. Failures keep codes 4, 2 and 5,
// so a host can still tell them apart.
TEST_P(FaultTest, a_good_access_returns_the_success_code_and_failures_keep_theirs) {
    startWith("success_code", 1);
    openHub();  // RH_I2CConfig still answers 0
    uint8_t byte = 0x02;
    std::vector<uint8_t> burst(256, 0xFF);
    EXPECT_EQ(sim().I2CWrite(hub, 0x6D, &byte, 1), 1u);
    EXPECT_EQ(sim().I2CRead(hub, 0x6D, &byte, 1), 1u);
    EXPECT_EQ(byte, 0x02);
    EXPECT_EQ(sim().I2CWrite(hub, 0x70, burst.data(), 256), 1u);
    // Register 0x100 does not fit in one byte and is refused.
    EXPECT_EQ(sim().I2CRead(hub, 0x100, &byte, 1), 4u);
    int foreign = 0;
    // The address of a local variable was not handed out as a handle, so looking it up fails.
    EXPECT_EQ(sim().I2CRead(&foreign, 0x6D, &byte, 1), 2u);
    ASSERT_EQ(sim().SetFault("access_failure_rate", "1"), 0);
    EXPECT_EQ(sim().I2CRead(hub, 0x6D, &byte, 1), 5u);
}

using FaultNameTest = SimTest;

// Names and values are checked as strictly as in a configuration: the call returns -1 and
// RHSIM_LastError names the key. A switch takes true or false, not 1, and a success code may not
// equal a failure's code.
TEST_F(FaultNameTest, unknown_fault_names_and_values_are_refused) {
    start();
    struct Case { const char* name; const char* value; const char* message; };
    const Case cases[] = {
        {"open_failure", "1", "unknown key faults.open_failure"},
        {"access_failure_rate", "2", "faults.access_failure_rate must lie between 0 and 1"},
        {"stuck_busy", "sometimes", "faults.stuck_busy must be none"},
        {"forget_program_registers", "1", "faults.forget_program_registers must be true or false"},
        {"success_code", "5", "faults.success_code cannot be 5, the result of a failed access"},
        {"success_code", "-1", "faults.success_code must lie between 0 and 4294967295"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sim().SetFault(c.name, c.value), -1) << c.name;
        EXPECT_NE(std::string(sim().LastError()).find(c.message), std::string::npos) << sim().LastError();
    }
}

// One bad board on a good bench: a hub's own "faults" override the world's for it, with their
// own dice and counters.
using HubFaultTest = SimTest;

// Hub 1 has no faults of its own and follows the world's; hub 2 fails each access and has a stuck
// crc bit.
const nlohmann::json kTwoBoards = {{"hubs", {{{"inst", 1}}, {{"inst", 2}, {"faults", {{"access_failure_rate", 1.0}, {"stuck_busy", "crc"}}}}}}};

TEST_F(HubFaultTest, a_hubs_own_faults_strike_it_alone) {
    start(kTwoBoards);
    openHub(1);
    // The fixture keeps a single `hub`, which the next openHub() replaces, so each handle is
    // copied first.
    void* good = hub;
    openHub(2);
    void* bad = hub;
    uint8_t byte = 0;
    EXPECT_EQ(sim().I2CRead(good, 0x6F, &byte, 1), 0u);
    EXPECT_EQ(byte & 0x04, 0x00);
    EXPECT_EQ(sim().I2CRead(bad, 0x6F, &byte, 1), 5u);
    // A fault set for the world leaves the keys a hub has of its own.
    ASSERT_EQ(sim().SetFault("stuck_busy", "program"), 0);
    ASSERT_EQ(sim().SetFault("access_failure_rate", "0"), 0);
    // Still 5: hub 2's own rate of 1.0 outranks the world's new 0.
    EXPECT_EQ(sim().I2CRead(bad, 0x6F, &byte, 1), 5u);
    EXPECT_EQ(sim().I2CRead(good, 0x6F, &byte, 1), 0u);
    // The mask covers the program bit (0x20) and the crc bit (0x04). Only the first is set, so hub
    // 2's stuck crc has not spread to hub 1.
    EXPECT_EQ(byte & 0x24, 0x20);  // the world's stuck program bit
    sim().ClearFaults();
    // Clearing removes the hub's own faults along with the world's, so the access succeeds and
    // neither bit is stuck.
    EXPECT_EQ(sim().I2CRead(bad, 0x6F, &byte, 1), 0u);
    EXPECT_EQ(byte & 0x24, 0x00);
}

TEST_F(HubFaultTest, a_hubs_own_faults_have_their_own_dice_and_counters) {
    // Hub 2 sets only disconnect_after_calls itself and takes the rate, the seed and the failing
    // open from the world, but with separate counters and dice.
    start({{"faults", {{"access_failure_rate", 0.5}, {"seed", 42}, {"open_failures", 1}}},
           {"hubs", {{{"inst", 1}}, {{"inst", 2}, {"faults", {{"disconnect_after_calls", 70}}}}}}});
    // Each hub's first open fails: the world's counter for hub 1, hub 2's own for hub 2.
    EXPECT_EQ(sim().OpenHub(1), nullptr);
    EXPECT_EQ(sim().OpenHub(2), nullptr);
    openHub(1);
    void* one = hub;
    openHub(2);
    void* two = hub;
    // Both dice start from seed 42 and each hub's accesses draw only on its own: the same
    // failures, though the accesses interleave.
    std::vector<uint32_t> first, second;
    for (int i = 0; i < 32; ++i) {
        uint8_t byte = 0;
        first.push_back(sim().I2CRead(one, 0x64, &byte, 1));
        second.push_back(sim().I2CRead(two, 0x64, &byte, 1));
    }
    // Dice shared by both hubs would deal alternate rolls to each, and the two lists would differ.
    EXPECT_EQ(first, second);
    // Guards against a match of two lists without failures; 5 is the code of a failed access.
    EXPECT_GT(std::count(first.begin(), first.end(), 5u), 5);
    // Hub 2 has had 2 opens, 1 set-up and 32 reads; it vanishes after 70 calls of its own.
    for (int i = 0; i < 35; ++i) {
        uint8_t byte = 0;
        sim().I2CRead(two, 0x64, &byte, 1);
    }
    // The 35 calls before the loop and the 35 in it make 70, so the next read is call 71 and finds
    // the hub gone.
    uint8_t byte = 0;
    EXPECT_EQ(sim().I2CRead(two, 0x64, &byte, 1), 6u);
    // Hub 1 may still fail by its dice with 5, so the check is only that it has not vanished.
    EXPECT_NE(sim().I2CRead(one, 0x64, &byte, 1), 6u);
    void* list = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(sim().ListAllHubDev(&list, &count), 1);
    // The listing leaves out the vanished hub and still shows hub 1.
    EXPECT_EQ(count, 1u);
    sim().FreeDevList(list);
}

INSTANTIATE_TEST_SUITE_P(BothSources, FaultTest, ::testing::Values(Source::Config, Source::Call),
                         [](const auto& info) {
                             // The returned word ends each test's name, so a failure shows which
                             // source it came from. googletest requires these names to be unique.
                             return info.param == Source::Config ? "config" : "call";
                         });

}  // namespace
}  // namespace RhSimTest
