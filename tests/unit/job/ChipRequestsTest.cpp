// The checked requests one by one: what each sends, how its waits are paced and bounded, and
// what it can confirm.

#include <functional>
#include <string>

#include "tests/unit/job/PortFixture.h"

namespace Tolvar::testing {

namespace {

using job::PortStatus;

}  // namespace

// Bank 0x105 starts at 0x01050000, so the top byte 0x01 goes to register 0x01 for the start and to
// 0xA3 for the end. Before the addresses, 0x77 is read and written back with 0x20 added, and the
// erase command uses A0 and A1 where 3-byte flash uses B8 and B9.
TEST_F(PortTest, an_erase_on_4_byte_flash_sets_4_byte_addressing_and_proves_the_bank_and_its_first_half_blank) {
    job::ConductorPort& port = preparedPort({1, true, 0, 0, false});
    hub().script(0x75, {0xDE, 0xF3});

    EXPECT_TRUE(port.eraseBank(0x105).ok());

    // The CRCs need only their end address: the erase left the start in place. The first is
    // read back; the second, of the first 32 KiB but one byte, writes the two bytes that differ.
    EXPECT_EQ(hub().events,
              Lines({"R 77 -> 00", "W 77 20", "W 01 01", "W 64 05", "W 65 00", "W 66 00",
                     "R 01 -> 01", "R 64 -> 05", "R 65 -> 00", "R 66 -> 00",
                     "W 60 A0", "W 61 D8", "W 60 A1", "R 60 -> 00",
                     "W A3 01", "W 72 05", "W 73 FF", "W 74 FF",
                     "R 01 -> 01", "R 64 -> 05", "R 65 -> 00", "R 66 -> 00",
                     "R A3 -> 01", "R 72 -> 05", "R 73 -> FF", "R 74 -> FF",
                     "W 6F 84", "R 6F -> 90", "R 75 -> DE",
                     "W 73 7F", "W 74 FE", "W 6F 84", "R 6F -> 90", "R 75 -> F3"}));
}

// One CRC byte cannot prove a bank blank, as other data may give the same value. The second CRC,
// over 0x050000 to 0x057FFE, catches that: in the second case the bank reads 0xDE as if blank, but
// its part reads 0x5C instead of 0xF3.
TEST_F(PortTest, an_erase_whose_bank_or_first_half_does_not_read_blank_did_not_take) {
    const struct {
        std::vector<uint8_t> crcs;  // of the bank, then of its first 32 KiB but one byte
        std::string detail;
    } cases[] = {
        {{0xDF}, "the erase did not take: its CRC read 0xDF, not 0xDE (blank)"},
        // Old data that happens to have the erased bank's CRC: a refused erase shows in the part.
        {{0xDE, 0x5C},
         "the erase did not take: its CRC read 0xDE, but 0x5C over 0x050000-0x057FFE, not 0xF3 (blank), so it "
         "still holds data"},
    };
    for (const auto& c : cases) {
        job::ConductorPort& port = preparedPort();
        hub().script(0x75, c.crcs);

        const job::PortResult result = port.eraseBank(5);

        EXPECT_EQ(result.status, PortStatus::NotDone);
        EXPECT_EQ(result.detail, c.detail);
    }
}

// Moving the range on by 0x100 changes only the middle bytes: from 0x050080-0x05017F to
// 0x050180-0x05027F, 0x65 goes from 00 to 01 and 0x73 from 01 to 02. The other four registers keep
// what the first CRC wrote and read back.
TEST_F(PortTest, a_range_crc_writes_only_the_address_bytes_that_change_once_its_set_up_read_back) {
    job::ConductorPort& port = preparedPort();
    hub().script(0x75, {0x11, 0x22, 0x33});

    EXPECT_EQ(port.crc(0x050080, 0x05017F).crc, 0x11);
    EXPECT_EQ(port.crc(0x050180, 0x05027F).crc, 0x22);
    // The counter runs on over the port's life, so the cost of one CRC is a difference.
    const uint64_t before = port.link().hubCalls;
    EXPECT_EQ(port.crc(0x050280, 0x05037F).crc, 0x33);

    // Five calls: two address writes, the start, one status read and the result.
    EXPECT_EQ(port.link().hubCalls - before, 5u);
    EXPECT_EQ(hub().events, Lines({"W 64 05", "W 65 00", "W 66 80", "W 72 05", "W 73 01", "W 74 7F",
                                   "R 64 -> 05", "R 65 -> 00", "R 66 -> 80", "R 72 -> 05", "R 73 -> 01",
                                   "R 74 -> 7F", "W 6F 84", "R 6F -> 90", "R 75 -> 11",
                                   "W 65 01", "W 73 02", "W 6F 84", "R 6F -> 90", "R 75 -> 22",
                                   "W 65 02", "W 73 03", "W 6F 84", "R 6F -> 90", "R 75 -> 33"}));
}

// Leaving out unchanged bytes relies on knowing what the registers hold. Each case does something
// after which the port drops that knowledge, and the next CRC must write all six bytes again
// though its range is the same as before.
TEST_F(PortTest, a_range_crc_sets_everything_up_again_once_something_else_may_have_written_the_chip) {
    const struct {
        const char* name;
        std::function<void(job::ConductorPort&)> between;
        // Only preparing the chip again brings the read-back lines too; after the other two events
        // the six writes suffice, as this chip's read-back has already been seen to work.
        Lines setUp;  // of the second CRC
    } cases[] = {
        {"the hub opened again", [](job::ConductorPort& p) { p.hubPresent(); },
         {"W 64 05", "W 65 00", "W 66 80", "W 72 05", "W 73 01", "W 74 7F"}},
        {"a set-up whose write kept failing",
         [this](job::ConductorPort& p) {
             hub().failNext["W 65 01"] = 4;  // then the hub is opened again to see that it is there
             EXPECT_EQ(p.crc(0x050180, 0x05027F).status, PortStatus::LinkFailed);
         },
         {"W 64 05", "W 65 00", "W 66 80", "W 72 05", "W 73 01", "W 74 7F"}},
        {"the chip prepared again", [](job::ConductorPort& p) { p.prepare({1, false, 0, 0, false}); },
         {"W 64 05", "W 65 00", "W 66 80", "W 72 05", "W 73 01", "W 74 7F",
          "R 64 -> 05", "R 65 -> 00", "R 66 -> 80", "R 72 -> 05", "R 73 -> 01", "R 74 -> 7F"}},
    };
    for (const auto& c : cases) {
        job::ConductorPort& port = preparedPort();
        // This first CRC fills the registers. Without it the full set-up below would be needed
        // anyway and would prove nothing.
        ASSERT_EQ(port.crc(0x050080, 0x05017F).status, PortStatus::Done);
        c.between(port);
        clearRecord();

        ASSERT_EQ(port.crc(0x050080, 0x05017F).status, PortStatus::Done);

        // The last three events, the start, the status read and the result, are the run itself and
        // are cut off to leave the set-up.
        EXPECT_EQ(Lines(hub().events.begin(), hub().events.end() - 3), c.setUp) << c.name;
    }
}

// The sleeps double from 1 ms and stay at 8, so a short CRC ends quickly and a long one does not
// flood the hub with reads.
TEST_F(PortTest, a_crc_is_polled_with_short_growing_sleeps) {
    job::ConductorPort& port = preparedPort();
    // Bit 2 marks a running CRC: 0x94 is the idle 0x90 with 0x04 added. Six such reads cause six
    // sleeps, and the seventh read ends the wait.
    hub().script(0x6F, {kCrcRunning, kCrcRunning, kCrcRunning, kCrcRunning, kCrcRunning,
                        kCrcRunning, kIdle});
    hub().script(0x75, {0x3C});

    const job::CrcResult result = port.crc(0x000000, 0x3FFFFF);

    EXPECT_EQ(result.status, PortStatus::Done);
    EXPECT_EQ(result.crc, 0x3C);
    // The set-up takes 12 events, six writes and six reads.
    const Lines poll(hub().events.begin() + 12, hub().events.end());  // after the set-up
    EXPECT_EQ(poll, Lines({"W 6F 84", "R 6F -> 94", "sleep 1", "R 6F -> 94", "sleep 2",
                           "R 6F -> 94", "sleep 4", "R 6F -> 94", "sleep 8", "R 6F -> 94",
                           "sleep 8", "R 6F -> 94", "sleep 8", "R 6F -> 90", "R 75 -> 3C"}));
}

// The mark is AA at 0x05F000 and 55 at 0x05F001, each programmed alone with a byte count of 0x00,
// one less than its length. The second byte changes only 0x66, but all five set-up registers are
// read back again before it is sent.
TEST_F(PortTest, a_mode_mark_goes_a_byte_a_program_each_read_back_before_it_is_sent) {
    job::ConductorPort& port = preparedPort();

    EXPECT_TRUE(port.writeModeMark(0x05F000).ok());

    // Each data byte is a single access, whose failure the hub library reports: a burst could
    // be lost or damaged on the way unseen, in a bank that the job may not erase.
    EXPECT_EQ(hub().events,
              Lines({"W 6D 02", "W 71 00", "W 64 05", "W 65 F0", "W 66 00",
                     "R 6D -> 02", "R 71 -> 00", "R 64 -> 05", "R 65 -> F0", "R 66 -> 00",
                     "R 6F -> 90", "W 70 AA", "W 6F A0", "R 6F -> 90",
                     "W 66 01", "R 6D -> 02", "R 71 -> 00", "R 64 -> 05", "R 65 -> F0", "R 66 -> 01",
                     "R 6F -> 90", "W 70 55", "W 6F A0", "R 6F -> 90"}));
    EXPECT_TRUE(hub().bursts.empty());
}

namespace {

// Each case holds one status bit where the request cannot finish, and gives the sum of sleeps
// after which it must give up and the text that names the bit.
struct BoundCase {
    const char* name;
    // A single scripted value repeats for as long as it is read, so the awaited change never
    // comes.
    std::function<void(FakeHubLibrary&)> stuck;
    std::function<job::PortResult(job::ConductorPort&)> request;
    uint64_t limitMs;
    std::string detail;
};
TOLVAR_PRINTS_CASE_NAME(BoundCase)

const BoundCase kBoundCases[] = {
    {"erase", [](FakeHubLibrary& h) { h.script(0x60, {0x01}); },
     [](job::ConductorPort& p) { return p.eraseBank(5); }, 25000,
     "the erase of bank 5 did not finish (bit 0 of 0x60 stayed 1)"},
    {"crc", [](FakeHubLibrary& h) { h.script(0x6F, {kCrcRunning}); },
     [](job::ConductorPort& p) {
         // A CRC or program result has a type of its own; its status and detail are copied so that
         // the cases can share one return type.
         const job::CrcResult r = p.crc(0x050000, 0x05FFFF);
         return job::PortResult{r.status, r.detail};
     },
     30000, "the CRC of 0x050000..0x05FFFF did not finish (bit 2 of 0x6F stayed 1)"},
    {"page_ready", [](FakeHubLibrary& h) { h.script(0x6F, {0x80}); },
     [](job::ConductorPort& p) {
         const job::ProgramResult r = p.programPages(0x050000, pages(1), {});
         return job::PortResult{r.status, r.detail};
     },
     500, "the chip did not get ready for the page at 0x050000 (bit 4 of 0x6F stayed 0)"},
    {"status_write", [](FakeHubLibrary& h) { h.script(0x60, {0x01}); },
     [](job::ConductorPort& p) { return p.setProtection(true); }, 50000,
     "the flash did not finish the status-register write (bit 0 of 0x60 stayed 1)"},
};

class BoundedWaitTest : public PortTest, public ::testing::WithParamInterface<BoundCase> {};

}  // namespace

TEST_P(BoundedWaitTest, gives_up_once_its_sleeps_reach_the_limit) {
    const BoundCase& c = GetParam();
    job::ConductorPort& port = preparedPort();
    // The status is stuck only after the port is prepared, so that it is the request that runs
    // into it.
    c.stuck(hub());

    const job::PortResult result = c.request(port);

    EXPECT_EQ(result.status, PortStatus::NotDone);
    EXPECT_EQ(result.detail, c.detail);
    EXPECT_GE(sleptMs(), c.limitMs);
    // The limit is compared with the sleeps so far, and the margin of 100 ms leaves room for a
    // last sleep that steps past it.
    EXPECT_LE(sleptMs(), c.limitMs + 100);
}

INSTANTIATE_TEST_SUITE_P(Cases, BoundedWaitTest, ::testing::ValuesIn(kBoundCases), CaseName{});

namespace {

// Bit 7 of 0x6F tells the outcome. 0x10 has it clear, so ISP mode is off; 0x90 has it set, so the
// reset did not take. 0x00 also has it clear, but with untrusted results it may be a read that
// never worked, so it confirms nothing.
struct ResetCase {
    const char* name;
    uint32_t successCode;
    std::vector<uint8_t> control;  // reads of 0x6F after the reset
    // 100 outlasts the port's repeated attempts, so the status stays unread; 0 lets the reads
    // work.
    int failingStatusReads;
    PortStatus status;
    // Done with false here means that the reset was requested but could not be checked.
    bool confirmed;
};
TOLVAR_PRINTS_CASE_NAME(ResetCase)

const ResetCase kResetCases[] = {
    {"confirmed_by_isp_mode_off", 0, {0x10}, 0, PortStatus::Done, true},
    {"requested_when_the_status_cannot_be_read", 0, {0x10}, 100, PortStatus::Done, false},
    {"requested_when_untrusted_results_show_only_zeros", 1, {0x00}, 0, PortStatus::Done, false},
    {"confirmed_by_untrusted_results_that_show_the_chip", 1, {0x10}, 0, PortStatus::Done, true},
    {"not_done_when_the_chip_stays_in_isp_mode", 0, {kIdle}, 0, PortStatus::NotDone, false},
};

class ResetTest : public PortTest, public ::testing::WithParamInterface<ResetCase> {};

}  // namespace

TEST_P(ResetTest, reads_back_that_isp_mode_is_off) {
    const ResetCase& c = GetParam();
    // This must precede preparedPort(), because preparing the port is what finds out whether the
    // library's results can be trusted.
    hub().successCode = c.successCode;
    job::ConductorPort& port = preparedPort();
    hub().script(0x6F, c.control);
    hub().failNext["R 6F"] = c.failingStatusReads;

    const job::PortResult result = port.reset();

    EXPECT_EQ(result.status, c.status) << result.detail;
    EXPECT_EQ(result.confirmed, c.confirmed);
    // The request reads 0xEE and adds bit 1, so 0x04 becomes 0x06. The status reads after it
    // depend on the case and are not compared.
    EXPECT_EQ(Lines(hub().events.begin(), hub().events.begin() + 2),
              Lines({"R EE -> 04", "W EE 06"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ResetTest, ::testing::ValuesIn(kResetCases), CaseName{});

namespace {

class ProtectionTest : public PortTest, public ::testing::WithParamInterface<int> {};

}  // namespace

// The same request is made twice, through the port and then directly on the conductor, and the two
// traffic lists must match for each variant. The port reports it as done but unconfirmed.
TEST_P(ProtectionTest, makes_the_conductors_traffic_when_nothing_fails_and_is_only_requested) {
    const int variant = GetParam();
    // Of the four variants, 4 is the one that is run with 4-byte flash.
    job::ConductorPort& port = preparedPort({variant, variant == 4, 0, 0, false});
    hub().script(0x77, {0x25});

    const job::PortResult result = port.setProtection(true);
    // This has to be a copy, because clearRecord() empties the list it is taken from.
    const Lines portTraffic = hub().events;
    clearRecord();
    // 0x77 is scripted again so that the second run starts from the same 0x25 as the first.
    hub().script(0x77, {0x25});
    conductor.SWWriteProtection(true);

    EXPECT_EQ(result.status, PortStatus::Done);
    EXPECT_FALSE(result.confirmed);
    EXPECT_EQ(portTraffic, hub().events);
}

INSTANTIATE_TEST_SUITE_P(Variants, ProtectionTest, ::testing::Values(1, 2, 3, 4));

namespace {

// The cases sit just past a limit. Bank 256 starts at 0x1000000, beyond three address bytes, and
// bank 65536 beyond four. A two-byte mark at 0xFFFFFF would cross 16 MiB, which is refused even on
// 4-byte flash. Two pages from 0x05FF00 would run into bank 6.
struct ReachCase {
    const char* name;
    bool fourByte;
    std::function<PortStatus(job::ConductorPort&)> request;
};
TOLVAR_PRINTS_CASE_NAME(ReachCase)

const ReachCase kReachCases[] = {
    {"bank_256_on_3_byte_flash", false,
     [](job::ConductorPort& p) { return p.eraseBank(256).status; }},
    {"bank_65536_on_4_byte_flash", true,
     [](job::ConductorPort& p) { return p.eraseBank(65536).status; }},
    {"crc_past_16_MiB_on_3_byte_flash", false,
     [](job::ConductorPort& p) { return p.crc(0xFF0000, 0x1000000).status; }},
    {"crc_that_ends_before_it_starts", false,
     [](job::ConductorPort& p) { return p.crc(0x050001, 0x050000).status; }},
    {"mode_mark_on_the_last_byte_of_16_MiB", true,
     [](job::ConductorPort& p) { return p.writeModeMark(0xFFFFFF).status; }},
    {"pages_off_a_page_boundary", false,
     [](job::ConductorPort& p) { return p.programPages(0x050080, pages(1), {}).status; }},
    {"pages_across_two_banks", false,
     [](job::ConductorPort& p) { return p.programPages(0x05FF00, pages(2), {}).status; }},
    {"part_of_a_page", false, [](job::ConductorPort& p) {
         return p.programPages(0x050000, std::vector<uint8_t>(100), {}).status;
     }},
};

class ReachTest : public PortTest, public ::testing::WithParamInterface<ReachCase> {};

}  // namespace

TEST_P(ReachTest, a_request_the_part_cannot_address_is_refused_without_traffic) {
    const ReachCase& c = GetParam();
    job::ConductorPort& port = preparedPort({1, c.fourByte, 0, 0, false});

    EXPECT_EQ(c.request(port), PortStatus::NotDone);
    // The check comes before the first access, so a refused request leaves the chip's registers as
    // they were.
    EXPECT_TRUE(hub().events.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ReachTest, ::testing::ValuesIn(kReachCases), CaseName{});

}  // namespace Tolvar::testing
