// The seed path makes the conductor's own operations and nothing else; the chip is prepared by
// them on both paths, and the checked path falls back to the conductor's page write on request.

#include <functional>

#include "platform/Sleep.h"
#include "tests/unit/job/PortFixture.h"

namespace Tolvar::testing {

namespace {

using job::PortStatus;

// The parameter is the chip variant, which goes both to the port's setup and to the conductor's
// SetControlMethod.
class SeedPathTest : public PortTest, public ::testing::WithParamInterface<int> {};

}  // namespace

// Runs the whole job through the port, keeps the recorded events and traces, then makes the same
// job by hand with conductor calls and compares the two recordings. An access that the port adds,
// drops or reorders therefore fails the test without the expected traffic being spelled out here.
// A change to the port's order of operations needs the same change in the second half.
TEST_P(SeedPathTest, makes_exactly_the_traffic_of_the_conductors_operations) {
    const int variant = GetParam();
    const bool fourByte = variant == 4;
    const std::vector<uint8_t> bytes = pages(2);
    hub().echoWrites = false;  // both runs start from the same registers
    // Successive answers of register 0x75, which holds the CRC result. The erase uses up 0xDE for
    // the bank and 0xF3 for its first part, so the CRC read further down gets the final 0xDE.
    hub().script(0x75, {0xDE, 0xF3, 0xDE});
    // The last field is false for the seed path; the tests of the checked path pass true.
    job::ConductorPort port(conductor, {1, 0, false});

    ASSERT_TRUE(port.prepare({variant, fourByte, 0x101C, 0x1041, true}).ok());
    EXPECT_TRUE(port.eraseBank(5).ok());
    // 0x050000 is bank 5, page 0, so the two pages match the WriteData calls for pages 0 and 1
    // below. The port must also accept an empty page callback.
    EXPECT_EQ(port.programPages(0x050000, bytes, {}).status, PortStatus::Done);
    EXPECT_EQ(port.crc(0x050000, 0x05FFFF).crc, 0xDE);
    EXPECT_TRUE(port.writeModeMark(0x05F000).ok());
    const job::PortResult protection = port.setProtection(true);
    const job::PortResult reset = port.reset();
    EXPECT_TRUE(protection.ok() && reset.ok());
    EXPECT_FALSE(protection.confirmed || reset.confirmed) << "requested, not confirmed";
    // Copies are needed because clearRecord() empties the record before the second run.
    const Lines portTraffic = hub().events;
    const Lines portTraces = traces();
    EXPECT_FALSE(port.link().leanWrites);
    // False means nothing was switched: this path already writes its pages the conductor's way.
    EXPECT_FALSE(port.useSeedPageWrites());
    clearRecord();
    // The first run used up the scripted answers, so the second needs its own set to read the same
    // CRCs.
    hub().script(0x75, {0xDE, 0xF3, 0xDE});

    conductor.SetControlMethod(variant);
    conductor.SetIs4ByteFlash(fourByte);
    conductor.EnterISP();
    // RTK2 does not wait for ISP mode; the seed path gives the chip the time the others wait.
    if (variant == 2) platform::sleepMilliseconds(50);
    conductor.SetDefaultValue();
    conductor.HWWriteProtectionDisable(0x101C, 0x1041);
    conductor.SWWriteProtection(false);
    conductor.BankErase(5);
    // The end is bank 5, page 0x7F, byte 0xFE, which is 0x057FFE: 0x7FFF bytes from 0x050000.
    conductor.ReadCRC(5, 0, 0, 5, 0x7F, 0xFE);  // the erase's first 32 KiB but one byte blank
    conductor.WriteData(5, 0, 0, std::span(bytes).first(256));
    conductor.WriteData(5, 1, 0, std::span(bytes).last(256));
    conductor.ReadCRC(5, 0, 0, 5, 0xFF, 0xFF);
    // The mark's address 0x05F000, split into bank 0x05, page 0xF0 and byte 0x00.
    conductor.SwitchMode(true, 0x05, 0xF0, 0x00);
    conductor.SWWriteProtection(true);
    conductor.Reset();

    EXPECT_EQ(portTraffic, hub().events);
    EXPECT_EQ(portTraces, traces());
}

INSTANTIATE_TEST_SUITE_P(Variants, SeedPathTest, ::testing::Values(1, 2, 3, 4));

// The record is compared as a whole at the end, so preparedPort() has to hand over a port whose
// preparation is no longer in it.
TEST_F(PortTest, after_the_fallback_pages_go_out_with_the_conductors_page_write) {
    job::ConductorPort& port = preparedPort();

    EXPECT_TRUE(port.useSeedPageWrites());
    EXPECT_FALSE(port.useSeedPageWrites()) << "already so";
    // The preparation has already been counted, so only the difference belongs to the two pages.
    const uint64_t before = port.link().hubCalls;
    EXPECT_EQ(port.programPages(0x050000, pages(2), {}).status, PortStatus::Done);
    EXPECT_EQ(port.link().hubCalls - before, 2 * 9u) << "the conductor's calls count too";
    EXPECT_EQ(port.crc(0x050000, 0x0501FF).crc, 0xDE);

    // The page's address goes to 64, 65 and 66 as bank, page and byte. 6F is read before the data
    // and again after the A0 that follows it. The second frame differs only in 65, the page
    // number.
    const Lines frame1{"W 6D 02", "W 71 FF", "W 64 05", "W 65 00", "W 66 00", "R 6F -> 90",
                       "B 70 len=256", "W 6F A0", "R 6F -> 90"};
    const Lines frame2{"W 6D 02", "W 71 FF", "W 64 05", "W 65 01", "W 66 00", "R 6F -> 90",
                       "B 70 len=256", "W 6F A0", "R 6F -> 90"};
    // The first address goes to 64-66 and the last, 0x0501FF, to 72-74 as 05 01 FF. All six are
    // read back before 84 starts the CRC, so a lost address write cannot yield the CRC of another
    // range.
    const Lines checkedCrc{"W 64 05",    "W 65 00",    "W 66 00",    "W 72 05",
                           "W 73 01",    "W 74 FF",    "R 64 -> 05", "R 65 -> 00",
                           "R 66 -> 00", "R 72 -> 05", "R 73 -> 01", "R 74 -> FF",
                           "W 6F 84",    "R 6F -> 90", "R 75 -> DE"};
    EXPECT_EQ(hub().events, concat({frame1, frame2, checkedCrc}));
    const std::string note =
        "the chip did not keep its program set-up between pages: pages are written with the "
        "conductor's own page write from here on";
    EXPECT_FALSE(port.link().leanWrites);
    // Exactly one note, although the fallback was requested twice: the second request changes
    // nothing and reports nothing.
    EXPECT_EQ(port.link().notes, Lines{note});
    EXPECT_EQ(traces(), Lines{note});
}

// The first scripted 0x00 answers the read that precedes the write of 0x80; the other three answer
// the polls. The sleep grows from 1 to 2 between polls, and the next write goes out only once the
// 0x80 bit reads back.
TEST_F(PortTest, rtk2_is_waited_for_until_it_shows_isp_mode) {
    hub().script(0x6F, {0x00, 0x00, 0x00, 0x80});
    job::ConductorPort port(conductor, {1, 0, true});

    ASSERT_TRUE(port.prepare({2, false, 0, 0, false}).ok());

    // Only the ISP entry is compared; whatever the preparation does after its first following
    // write is left open.
    EXPECT_EQ(Lines(hub().events.begin(), hub().events.begin() + 8),
              Lines({"R 6F -> 00", "W 6F 80", "R 6F -> 00", "sleep 1", "R 6F -> 00", "sleep 2",
                     "R 6F -> 80", "W 62 06"}));
}

namespace {

// One way for the preparation to fail: `chip` installs the fault in the fake hub, and the rest is
// the exact result expected.
struct PrepareCase {
    const char* name;
    int variant;
    std::function<void(FakeHubLibrary&)> chip;
    job::Outcome outcome;
    job::Step step;
    std::string message;
};
TOLVAR_PRINTS_CASE_NAME(PrepareCase)

const PrepareCase kPrepareCases[] = {
    {"chip_that_never_shows_isp_mode", 1, [](FakeHubLibrary& h) { h.script(0x6F, {0x00}); },
     job::Outcome::DeviceFault, job::Step::EnterIsp,
     "the chip did not enter ISP mode as variant 1: check the chip variant and that the chip is "
     "powered"},
    {"rtk2_chip_that_never_shows_isp_mode", 2, [](FakeHubLibrary& h) { h.script(0x6F, {0x00}); },
     job::Outcome::DeviceFault, job::Step::EnterIsp,
     "the chip did not enter ISP mode as variant 2: check the chip variant and that the chip is "
     "powered"},
    {"no_variant", 0, [](FakeHubLibrary&) {}, job::Outcome::DeviceFault, job::Step::EnterIsp,
     "the chip did not enter ISP mode as variant 0: check the chip variant and that the chip is "
     "powered"},
    {"hub_unplugged", 3, [](FakeHubLibrary& h) { h.accessesUntilUnplugged = 0; },
     job::Outcome::NoDevice, job::Step::EnterIsp,
     "the hub stopped answering while entering ISP mode: plug it in again and start the same "
     "job again"},
    {"status_write_that_never_finishes", 1, [](FakeHubLibrary& h) { h.script(0x60, {0x01}); },
     job::Outcome::DeviceFault, job::Step::Unprotect,
     "the flash did not finish the status-register write that lifts its write protection: "
     "check the chip variant"},
};

class PrepareFailureTest : public PortTest, public ::testing::WithParamInterface<PrepareCase> {};

}  // namespace

// The fault is installed before the port exists, so it holds from the port's first access on.
TEST_P(PrepareFailureTest, says_what_failed_as_the_tool_does) {
    const PrepareCase& c = GetParam();
    c.chip(hub());
    job::ConductorPort port(conductor, {1, 0, true});

    // Lifting the protection is requested in every case, because the status-write case can only
    // fail in that step. The ISP-entry cases end before reaching it.
    const job::PrepareResult result = port.prepare({c.variant, false, 0x101C, 0x1041, true});

    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.step, c.step);
    EXPECT_EQ(result.message.plain(), c.message);
}

INSTANTIATE_TEST_SUITE_P(Cases, PrepareFailureTest, ::testing::ValuesIn(kPrepareCases),
                         CaseName{});

}  // namespace Tolvar::testing
