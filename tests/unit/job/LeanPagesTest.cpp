// The lean page sequence: the program set-up once per run, the address bytes only when they
// change (also from what another request left), and the read that shows a page done serving as
// the next page's ready check.

#include <functional>

#include "tests/unit/job/PortFixture.h"

namespace Tolvar::testing {

namespace {

using job::PortStatus;

// One program run and the whole hub record it must leave. The address is split over registers, a
// byte each: 0x01050000 goes out as 01 to 0x01, 05 to 0x64, 00 to 0x65 and 00 to 0x66. Later pages
// write only the byte that differs, so from 0x0A7F00 to 0x0A8000 only 0x65 changes, from 7F to 80.
struct RunCase {
    const char* name;
    bool fourByte;
    uint64_t address;
    size_t pageCount;
    Lines traffic;
};
TOLVAR_PRINTS_CASE_NAME(RunCase)

const RunCase kRunCases[] = {
    {"three_pages_on_3_byte_flash", false, 0x050000, 3,
     {"W 6D 02", "W 71 FF", "W 64 05", "W 65 00", "W 66 00", "R 6F -> 90",
      "B 70 len=256", "W 6F A0", "R 6F -> 90",
      "W 65 01", "B 70 len=256", "W 6F A0", "R 6F -> 90",
      "W 65 02", "B 70 len=256", "W 6F A0", "R 6F -> 90"}},
    {"4_byte_flash_writes_the_top_byte_once", true, 0x01050000, 2,
     {"W 6D 02", "W 71 FF", "W 01 01", "W 64 05", "W 65 00", "W 66 00", "R 6F -> 90",
      "B 70 len=256", "W 6F A0", "R 6F -> 90",
      "W 65 01", "B 70 len=256", "W 6F A0", "R 6F -> 90"}},
    {"a_run_from_the_middle_of_a_bank", false, 0x0A7F00, 2,
     {"W 6D 02", "W 71 FF", "W 64 0A", "W 65 7F", "W 66 00", "R 6F -> 90",
      "B 70 len=256", "W 6F A0", "R 6F -> 90",
      "W 65 80", "B 70 len=256", "W 6F A0", "R 6F -> 90"}},
};

class LeanRunTest : public PortTest, public ::testing::WithParamInterface<RunCase> {};

}  // namespace

// The record is compared in full and in order, so one extra write, a repeated ready check or a
// register written with the value it already holds fails the case.
TEST_P(LeanRunTest, sets_up_once_and_writes_only_the_address_bytes_that_change) {
    const RunCase& c = GetParam();
    job::ConductorPort& port = preparedPort({1, c.fourByte, 0, 0, false});
    const std::vector<uint8_t> bytes = pages(c.pageCount);

    const job::ProgramResult result = port.programPages(c.address, bytes, {});

    EXPECT_EQ(result.status, PortStatus::Done);
    EXPECT_EQ(result.pagesDone, c.pageCount);
    EXPECT_EQ(hub().events, c.traffic);
    // An assertion rather than an expectation, because the loop below indexes bursts by page
    // number.
    ASSERT_EQ(hub().bursts.size(), c.pageCount);
    for (size_t i = 0; i < c.pageCount; ++i) {
        EXPECT_EQ(hub().bursts[i], std::vector<uint8_t>(bytes.begin() + 256 * i,
                                                        bytes.begin() + 256 * (i + 1)));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LeanRunTest, ::testing::ValuesIn(kRunCases), CaseName{});

TEST_F(PortTest, a_page_costs_four_hub_calls) {
    job::ConductorPort& port = preparedPort();
    // The count is taken as a difference so that calls made before the run do not enter it.
    const uint64_t before = port.link().hubCalls;

    // 256 pages from 0x050000 end with 0x05FF00 and fill bank 5 exactly. Only 0x65 changes between
    // them, so each later page costs four calls: address byte, burst, start write and completion
    // read. A run that crossed into bank 6 would need a write to 0x64 as well.
    ASSERT_EQ(port.programPages(0x050000, pages(256), {}).status, PortStatus::Done);

    // The first page sets the run up (five writes) and checks that the chip is ready.
    EXPECT_EQ(port.link().hubCalls - before, 9 + 4 * 255u);
    EXPECT_TRUE(port.link().leanWrites);
}

TEST_F(PortTest, runs_back_to_back_go_on_from_what_the_chip_holds) {
    job::ConductorPort& port = preparedPort();
    ASSERT_EQ(port.programPages(0x050000, pages(2), {}).status, PortStatus::Done);
    clearRecord();

    // The first run ended on 0x050100, so the chip holds 05, 01 and 00. Going to 0x050400 changes
    // only 0x65; going on to 0x060000 changes 0x64 and puts 0x65 back to 00. Neither run repeats
    // the program set-up or the ready check, since the last completion read already showed the
    // chip idle.
    ASSERT_EQ(port.programPages(0x050400, pages(1), {}).status, PortStatus::Done);
    ASSERT_EQ(port.programPages(0x060000, pages(1), {}).status, PortStatus::Done);

    EXPECT_EQ(hub().events, Lines({"W 65 04", "B 70 len=256", "W 6F A0", "R 6F -> 90",
                                   "W 64 06", "W 65 00", "B 70 len=256", "W 6F A0",
                                   "R 6F -> 90"}));
}

TEST_F(PortTest, a_slow_page_is_read_back_to_back_then_with_growing_sleeps) {
    job::ConductorPort& port = preparedPort();
    // Eight answers for eight reads: the first kIdle serves the ready check, the six kProgramming
    // and the last kIdle serve the completion poll. Four reads come without a pause, then the
    // sleeps double: 1, 2 and 4 ms.
    hub().script(0x6F, {kIdle, kProgramming, kProgramming, kProgramming, kProgramming,
                        kProgramming, kProgramming, kIdle});

    ASSERT_EQ(port.programPages(0x050000, pages(1), {}).status, PortStatus::Done);

    EXPECT_EQ(hub().events,
              Lines({"W 6D 02", "W 71 FF", "W 64 05", "W 65 00", "W 66 00", "R 6F -> 90",
                     "B 70 len=256", "W 6F A0", "R 6F -> A0", "R 6F -> A0", "R 6F -> A0",
                     "R 6F -> A0", "sleep 1", "R 6F -> A0", "sleep 2", "R 6F -> A0", "sleep 4",
                     "R 6F -> 90"}));
}

TEST_F(PortTest, a_page_that_never_finishes_ends_the_run_within_its_time_limit) {
    job::ConductorPort& port = preparedPort();
    // The ready check takes kIdle; after it the reads must go on answering kProgramming, or the
    // poll would not reach its time limit.
    hub().script(0x6F, {kIdle, kProgramming});

    const job::ProgramResult result = port.programPages(0x050000, pages(2), {});

    EXPECT_EQ(result.status, PortStatus::NotDone);
    // The page was sent but does not count, because a page is done only when a read of 0x6F shows
    // bit 5 clear.
    EXPECT_EQ(result.pagesDone, 0u);
    EXPECT_EQ(result.detail,
              "the chip did not finish programming the page at 0x050000 (bit 5 of 0x6F stayed 1)");
    EXPECT_GE(sleptMs(), 500u);
    // The upper bound leaves room for the last sleep to overshoot the limit, but not for a second
    // poll.
    EXPECT_LT(sleptMs(), 600u);
    EXPECT_EQ(hub().bursts.size(), 1u);
}

TEST_F(PortTest, a_stop_request_ends_the_run_after_the_page_in_flight) {
    job::ConductorPort& port = preparedPort();
    std::vector<uint64_t> reported;
    // Called with the address of each finished page; returning false ends the run. After the first
    // page the list holds one entry and 1 < 2 goes on; after the second, 2 < 2 is false and pages
    // three and four are not sent.
    const job::AfterPage stopAfterTwo = [&](uint64_t at) {
        reported.push_back(at);
        return reported.size() < 2;
    };

    const job::ProgramResult result = port.programPages(0x050000, pages(4), stopAfterTwo);

    EXPECT_EQ(result.status, PortStatus::Stopped);
    EXPECT_EQ(result.pagesDone, 2u);
    EXPECT_EQ(reported, std::vector<uint64_t>({0x050000, 0x050100}));
    EXPECT_EQ(hub().events.back(), "R 6F -> 90");  // the second page's completion, nothing after
    EXPECT_EQ(hub().bursts.size(), 2u);
}

namespace {

// A request made between two runs, and the registers the next run has to write again because of
// it.
struct DropCase {
    const char* name;
    std::vector<uint8_t> control;  // reads of 0x6F from the request on
    std::function<void(job::ConductorPort&)> request;
    Lines setUp;  // of the next page, before its ready check
};
TOLVAR_PRINTS_CASE_NAME(DropCase)

const Lines kWholeSetUp{"W 6D 02", "W 71 FF", "W 64 05", "W 65 01", "W 66 00"};

// "W 65 01" stands in each list because the page moves from 0x050000 to 0x050100, so it shows
// nothing about lost state. The writes to tell the cases apart are those to 0x64 and 0x66. The CRC
// and the erase stay in bank 5, which is why 0x64 is not written again after them.
const DropCase kDropCases[] = {
    // The conductor's own traffic, or a chip whose registers went back to power-on.
    {"a_reset", {0x10, kIdle}, [](job::ConductorPort& p) { p.reset(); }, kWholeSetUp},
    {"a_reopen", {kIdle}, [](job::ConductorPort& p) { p.hubPresent(); }, kWholeSetUp},
    {"isp_entry", {kIdle}, [](job::ConductorPort& p) { p.prepare({1, false, 0, 0, false}); }, kWholeSetUp},
    // Another checked request: the program set-up again, the address bytes the chip does not hold.
    {"a_crc", {kIdle}, [](job::ConductorPort& p) { p.crc(0x050000, 0x0500FF); },
     {"W 6D 02", "W 71 FF", "W 65 01"}},
    {"an_erase", {kIdle}, [](job::ConductorPort& p) { p.eraseBank(5); }, {"W 6D 02", "W 71 FF", "W 65 01"}},
    {"a_mode_mark", {kIdle}, [](job::ConductorPort& p) { p.writeModeMark(0x05F000); },
     {"W 6D 02", "W 71 FF", "W 65 01", "W 66 00"}},
    {"the_protection", {kIdle}, [](job::ConductorPort& p) { p.setProtection(true); },
     {"W 6D 02", "W 71 FF", "W 64 05", "W 65 01"}},  // the status byte went to 0x64
};

class CacheDropTest : public PortTest, public ::testing::WithParamInterface<DropCase> {};

}  // namespace

TEST_P(CacheDropTest, after_another_request_a_run_sets_up_its_program_and_the_bytes_the_chip_lost) {
    const DropCase& c = GetParam();
    job::ConductorPort& port = preparedPort();
    ASSERT_EQ(port.programPages(0x050000, pages(1), {}).status, PortStatus::Done);
    // Scripted only after the first run, so that run does not use up the answers meant for the
    // request. The closing kIdle also has to serve the reads of the second run.
    hub().script(0x6F, c.control);
    c.request(port);
    // Drops the traffic of the first run and of the request, leaving only the second run to
    // compare.
    clearRecord();

    ASSERT_EQ(port.programPages(0x050100, pages(1), {}).status, PortStatus::Done);

    // The ready check is back before the burst in every case, since the last completion read no
    // longer speaks for the chip once another request has run.
    EXPECT_EQ(hub().events, concat({c.setUp, {"R 6F -> 90", "B 70 len=256", "W 6F A0", "R 6F -> 90"}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, CacheDropTest, ::testing::ValuesIn(kDropCases), CaseName{});

}  // namespace Tolvar::testing
