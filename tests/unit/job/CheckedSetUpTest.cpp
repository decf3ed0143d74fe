// The checked set-up of each request: a failed access repeated in place, a failed burst sent
// again, a failed start resolved by the chip's status, read-back of the registers that decide
// where the chip acts, and nothing that makes the chip act after a set-up that failed.

#include <algorithm>
#include <functional>

#include "tests/unit/job/PortFixture.h"

namespace Tolvar::testing {

namespace {

using job::PortStatus;

/// The erase of bank 5 up to its proof, then the proof: the CRC of the bank.
const Lines kEraseBank5{"W 64 05", "W 65 00", "W 66 00", "R 64 -> 05", "R 65 -> 00",
                        "R 66 -> 00", "W 60 B8", "W 61 D8", "W 60 B9", "R 60 -> 00"};
// Bank 5 spans 0x050000 to 0x05FFFF: the start goes to 0x64-0x66 and the end to 0x72-0x74. The six
// writes come first and the six reads after them, so the run starts only on addresses that were
// read back.
const Lines kCrcSetUpOfBank5{"W 64 05",    "W 65 00",    "W 66 00",    "W 72 05",
                             "W 73 FF",    "W 74 FF",    "R 64 -> 05", "R 65 -> 00",
                             "R 66 -> 00", "R 72 -> 05", "R 73 -> FF", "R 74 -> FF"};
/// The erase's proof after it: the CRC of the bank, whose start address the erase left in place,
/// then that of its first 32 KiB but one byte, which differs in two bytes of the end address.
const Lines kBlankProofOfBank5{"W 72 05",    "W 73 FF",    "W 74 FF",    "R 64 -> 05", "R 65 -> 00",
                               "R 66 -> 00", "R 72 -> 05", "R 73 -> FF", "R 74 -> FF", "W 6F 84",
                               "R 6F -> 90", "R 75 -> DE", "W 73 7F",    "W 74 FE",    "W 6F 84",
                               "R 6F -> 90", "R 75 -> F3"};
const Lines kCrcRun{"W 6F 84", "R 6F -> 90", "R 75 -> DE"};
// 0x71 takes the byte count less one, so 256 bytes give FF. The closing read of 0x6F is the wait
// for ready: 0x90 has bit 4 set, so the burst may follow at once.
const Lines kPageSetUp{"W 6D 02", "W 71 FF", "W 64 05", "W 65 00", "W 66 00", "R 6F -> 90"};

bool contains(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

// The repeat follows the failed write directly, so the rest of the traffic is that of an
// undisturbed erase with one failed line in front.
TEST_F(PortTest, a_failed_address_write_is_repeated_before_the_erase) {
    job::ConductorPort& port = preparedPort();
    // These are the CRCs of blank flash, first for the whole bank and then for its first 32 KiB
    // but one byte; with other values eraseBank would report that the erase did not take.
    hub().script(0x75, {0xDE, 0xF3});
    hub().failNext["W 64 05"] = 1;

    EXPECT_TRUE(port.eraseBank(5).ok());

    EXPECT_EQ(hub().events, concat({{"W 64 05 -> fail"}, kEraseBank5, kBlankProofOfBank5}));
    EXPECT_EQ(port.link().accessesFailed, 1u);
    EXPECT_EQ(port.link().accessesRepeated, 1u);
}

// The burst must arrive before W 6F A0, because the start programs whatever data the chip then
// holds.
TEST_F(PortTest, a_failed_burst_is_sent_again_before_the_start) {
    job::ConductorPort& port = preparedPort();
    hub().failNext["B 70 len=256"] = 1;

    EXPECT_EQ(port.programPages(0x050000, pages(1), {}).status, PortStatus::Done);

    EXPECT_EQ(hub().events, concat({kPageSetUp, {"B 70 len=256 -> fail", "B 70 len=256",
                                                 "W 6F A0", "R 6F -> 90"}}));
    // The failed burst leaves no data in this list, so one entry means that one burst got through.
    EXPECT_EQ(hub().bursts, std::vector<std::vector<uint8_t>>{pages(1)});
}

namespace {

// A start whose access failed may still have reached the chip. Each case fails one start and
// scripts the status read that follows, which decides between waiting for the running action and
// starting it again.
struct StartCase {
    const char* name;
    std::string failingStart;
    // For a page the first value answers the wait for ready, and the second is the look after the
    // failed start: 0xA0 has bit 5 set, so the page is being programmed; 0x90 means idle.
    std::vector<uint8_t> control;  // reads of 0x6F
    // Bit 0 set means busy: after the failed erase start, 0x01 shows that the erase runs and 0x00
    // that it has ended.
    std::vector<uint8_t> command;  // reads of 0x60
    std::function<bool(job::ConductorPort&)> request;
    Lines traffic;
};
TOLVAR_PRINTS_CASE_NAME(StartCase)

bool programOnePage(job::ConductorPort& port) {
    return port.programPages(0x050000, pages(1), {}).status == PortStatus::Done;
}

// An idle page repeats its burst as well as its start, while an idle CRC repeats the start alone,
// as its addresses are still in the registers.
const StartCase kStartCases[] = {
    {"a_page_the_chip_shows_programming_is_not_sent_again", "W 6F A0",
     {kIdle, kProgramming, kIdle}, {0x00}, programOnePage,
     concat({kPageSetUp, {"B 70 len=256", "W 6F A0 -> fail", "R 6F -> A0", "R 6F -> 90"}})},
    {"a_page_the_chip_shows_idle_goes_again_with_its_data", "W 6F A0", {kIdle}, {0x00},
     programOnePage,
     concat({kPageSetUp, {"B 70 len=256", "W 6F A0 -> fail", "R 6F -> 90", "B 70 len=256",
                          "W 6F A0", "R 6F -> 90"}})},
    {"an_erase_the_chip_shows_busy_is_not_sent_again", "W 60 B9", {kIdle}, {0x01, 0x00},
     [](job::ConductorPort& p) { return p.eraseBank(5).ok(); },
     concat({{"W 64 05", "W 65 00", "W 66 00", "R 64 -> 05", "R 65 -> 00", "R 66 -> 00",
              "W 60 B8", "W 61 D8", "W 60 B9 -> fail", "R 60 -> 01", "R 60 -> 00"},
             kBlankProofOfBank5})},
    {"a_crc_the_chip_shows_idle_is_started_again", "W 6F 84", {kIdle}, {0x00},
     [](job::ConductorPort& p) { return p.crc(0x050000, 0x05FFFF).crc == 0xDE; },
     concat({kCrcSetUpOfBank5,
             {"W 6F 84 -> fail", "R 6F -> 90", "W 6F 84", "R 6F -> 90", "R 75 -> DE"}})},
};

class FailedStartTest : public PortTest, public ::testing::WithParamInterface<StartCase> {};

}  // namespace

TEST_P(FailedStartTest, is_resolved_by_the_chips_status_before_anything_goes_again) {
    const StartCase& c = GetParam();
    job::ConductorPort& port = preparedPort();
    hub().script(0x6F, c.control);
    hub().script(0x60, c.command);
    hub().script(0x75, {0xDE, 0xF3});
    // The failure is used up by one access, so a start that is sent again succeeds.
    hub().failNext[c.failingStart] = 1;

    EXPECT_TRUE(c.request(port));
    EXPECT_EQ(hub().events, c.traffic);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedStartTest, ::testing::ValuesIn(kStartCases), CaseName{});

namespace {

// Each case breaks one access of a set-up for good and names the start, or for the mode mark the
// data byte, that must then stay unsent.
struct BrokenSetUpCase {
    const char* name;
    std::string failing;  // fails at every attempt
    std::function<PortStatus(job::ConductorPort&)> request;
    std::string neverSent;  // what would have made the chip act
};
TOLVAR_PRINTS_CASE_NAME(BrokenSetUpCase)

const BrokenSetUpCase kBrokenSetUps[] = {
    {"erase_address", "W 64 05", [](job::ConductorPort& p) { return p.eraseBank(5).status; },
     "W 60 B9"},
    {"erase_command", "W 61 D8", [](job::ConductorPort& p) { return p.eraseBank(5).status; },
     "W 60 B9"},
    {"crc_end_address", "W 72 05",
     [](job::ConductorPort& p) { return p.crc(0x050000, 0x05FFFF).status; }, "W 6F 84"},
    {"second_page_address", "W 65 01",
     [](job::ConductorPort& p) { return p.programPages(0x050000, pages(2), {}).status; },
     "W 6F A0"},
    {"page_data", "B 70 len=256",
     [](job::ConductorPort& p) { return p.programPages(0x050000, pages(1), {}).status; },
     "W 6F A0"},
    {"mode_mark_byte_count", "W 71 00",
     [](job::ConductorPort& p) { return p.writeModeMark(0x05F000).status; }, "W 70 AA"},
    {"protection_command", "W 61 01",
     [](job::ConductorPort& p) { return p.setProtection(true).status; }, "W 60 69"},
};

class BrokenSetUpTest : public PortTest, public ::testing::WithParamInterface<BrokenSetUpCase> {};

}  // namespace

TEST_P(BrokenSetUpTest, stops_before_the_chip_is_told_to_act) {
    const BrokenSetUpCase& c = GetParam();
    job::ConductorPort& port = preparedPort();
    // Four failures match the four attempts at an access; a fifth attempt would succeed and show
    // up in the traffic.
    hub().failNext[c.failing] = 4;

    EXPECT_EQ(c.request(port), PortStatus::LinkFailed);

    // Four attempts, then a look whether the hub is still there, and nothing more.
    const Lines& events = hub().events;
    // The tail is built from end() - 6, which is valid only if there are at least six events.
    ASSERT_GE(events.size(), 6u);
    const Lines tail(events.end() - 6, events.end());
    const std::string failedAccess = failed(c.failing);
    // The port already holds H1, so the look for the hub opens H2. Finding it does not rescue the
    // request, which still ends as LinkFailed.
    EXPECT_EQ(tail, Lines({failedAccess, failedAccess, failedAccess, failedAccess,
                           "OpenHub 1 -> H2", "I2CConfig H2 94 1 00"}));
    // Once it first failed, the set-up was never completed: the second page's run stops at
    // its address, before the burst.
    const auto firstFailure = std::find(events.begin(), events.end(), failedAccess);
    // The search starts at the first failure because page one of the two-page case has rightly
    // sent its own W 6F A0. Page two lies at 0x050100, so it breaks at W 65 01.
    EXPECT_FALSE(contains(Lines(firstFailure, events.end()), c.neverSent));
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenSetUpTest, ::testing::ValuesIn(kBrokenSetUps), CaseName{});

// Here the accesses work but the value is wrong, so the result is NotDone rather than LinkFailed.
// Only 0x64 is written again, yet all three address bytes are read each time; after three rounds
// the erase is given up with no write to 0x60.
TEST_F(PortTest, a_register_that_keeps_reading_back_wrong_stops_before_the_erase) {
    job::ConductorPort& port = preparedPort();
    hub().script(0x64, {0x02});  // stuck on the bank of an earlier request

    const job::PortResult result = port.eraseBank(5);

    EXPECT_EQ(result.status, PortStatus::NotDone);
    EXPECT_EQ(result.detail,
              "in the set-up of the erase of bank 5, register 0x64 kept reading back 0x02, not "
              "0x05; the chip was not told to act");
    EXPECT_EQ(hub().events, Lines({"W 64 05", "W 65 00", "W 66 00",
                                   "R 64 -> 02", "R 65 -> 00", "R 66 -> 00", "W 64 05",
                                   "R 64 -> 02", "R 65 -> 00", "R 66 -> 00", "W 64 05",
                                   "R 64 -> 02", "R 65 -> 00", "R 66 -> 00"}));
}

TEST_F(PortTest, untrusted_results_leave_a_failed_address_write_to_the_read_back) {
    hub().successCode = 1;  // a library that means success by 1
    // The port is built by hand, not by preparedPort(), so that the traces left by prepare() can
    // be compared below.
    job::ConductorPort port(conductor, {1, 0, true});
    ASSERT_TRUE(port.prepare({1, false, 0, 0, false}).ok());
    const std::string note =
        "the hub library reported accesses as failed that worked: its results are not trusted "
        "for this job, which relies on read-back and CRCs instead";
    EXPECT_EQ(traces(), Lines({"SetControlMethod 1", "SetIs4ByteFlash False", note}));
    // Two erases follow, and each takes two CRCs: the whole bank, then its first part.
    hub().script(0x75, {0xDE, 0xF3, 0xDE, 0xF3});
    ASSERT_TRUE(port.eraseBank(2).ok());  // the chip reads its set-up back: 0x64 holds 0x02
    clearRecord();
    hub().failNext["W 64 05"] = 1;  // fails with 5, which tells nothing now

    EXPECT_TRUE(port.eraseBank(5).ok());

    // The first 14 events are the erase up to its status read; the blank proof after them is left
    // out.
    const Lines erase(hub().events.begin(), hub().events.begin() + 14);
    // The failed write is not repeated on the spot. The read-back finds 0x02, left by the erase of
    // bank 2, where 0x05 was wanted, and that mismatch causes the second write.
    EXPECT_EQ(erase, Lines({"W 64 05 -> fail", "W 65 00", "W 66 00",
                            "R 64 -> 02", "R 65 -> 00", "R 66 -> 00", "W 64 05",
                            "R 64 -> 05", "R 65 -> 00", "R 66 -> 00",
                            "W 60 B8", "W 61 D8", "W 60 B9", "R 60 -> 00"}));
    const job::LinkReport link = port.link();
    EXPECT_FALSE(link.resultsTrusted);
    EXPECT_EQ(link.notes, Lines{note});
    // While results are untrusted, a reported failure is not counted, even though one write here
    // really was lost.
    EXPECT_EQ(link.accessesFailed, 0u);
    port.prepare({1, false, 0, 0, false});
    EXPECT_EQ(port.link().notes, Lines{note}) << "said once";
}

// A chip that answers zeros differs from one stuck on a wrong value: after two rounds of 0x00 the
// erase goes ahead without the check, and its CRCs still have to prove the bank blank.
TEST_F(PortTest, a_chip_that_reads_its_set_up_as_zeros_turns_read_back_off_with_a_note) {
    hub().echoWrites = false;
    job::ConductorPort& port = preparedPort();
    hub().script(0x75, {0xDE, 0xF3});
    // Preparing the port does not reveal the zeros; the first set-up byte that is not zero, 0x05
    // in 0x64, does.
    EXPECT_TRUE(port.link().readBack);

    EXPECT_TRUE(port.eraseBank(5).ok());
    EXPECT_TRUE(port.crc(0x050000, 0x0500FF).status == PortStatus::Done);

    // Only 0x64 is written again, since 0x65 and 0x66 were meant to be 0x00 anyway. The CRCs that
    // follow have no read-back, but still write only changed bytes: going from end 0x057FFE to
    // 0x0500FF changes 0x73 and 0x74 alone.
    EXPECT_EQ(hub().events,
              Lines({"W 64 05", "W 65 00", "W 66 00", "R 64 -> 00", "R 65 -> 00", "R 66 -> 00",
                     "W 64 05", "R 64 -> 00", "R 65 -> 00", "R 66 -> 00",
                     "W 60 B8", "W 61 D8", "W 60 B9", "R 60 -> 00",
                     "W 72 05", "W 73 FF", "W 74 FF", "W 6F 84", "R 6F -> 90", "R 75 -> DE",
                     "W 73 7F", "W 74 FE", "W 6F 84", "R 6F -> 90", "R 75 -> F3",
                     "W 73 00", "W 74 FF", "W 6F 84", "R 6F -> 90", "R 75 -> F3"}));
    const std::string note =
        "the chip reads its set-up registers back as 0x00: this job cannot check them and "
        "relies on CRCs alone";
    EXPECT_FALSE(port.link().readBack);
    EXPECT_EQ(port.link().notes, Lines{note});
    EXPECT_EQ(traces(), Lines{note});
}

}  // namespace Tolvar::testing
