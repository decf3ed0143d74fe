// The status-poll budget on the fake clock: one budget per operation call, spent one unit per
// further read, shared by the polls of a call and never by the call it makes.

#include <functional>

#include "tests/unit/isp/IspFixture.h"

namespace Tolvar::testing {

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// B9 is B8 with bit 0 set, the same bit the erase poll then waits to see cleared.
const Lines kErase3ByteBank0 = {"W 64 00", "W 65 00", "W 66 00",
                                "W 60 B8", "W 61 D8", "W 60 B9"};
// The range runs from 00 00 00 to 00 FF FF, the full 64 KiB of bank 0.
const Lines kCrcBank0Addresses = {"W 64 00", "W 65 00", "W 66 00",
                                  "W 72 00", "W 73 FF", "W 74 FF"};

class PollBudgetTest : public IspTest {};

}  // namespace

TEST_F(PollBudgetTest, erase_poll_succeeds_on_the_499th_further_read_and_the_crc_has_its_own) {
    // The first read is free. The 499 busy values cover it and 498 further reads, so the 499th
    // further read finds 00 with one unit left.
    hub().scriptRun(0x60, 0x01, 499);
    hub().scriptRun(0x60, 0x00, 1);
    // One unit left after the erase: a shared budget would fail the CRC at its first wait.
    hub().script(0x6F, {0x00, 0x04, 0x04, 0x00});
    hub().script(0x75, {0xDE});

    EXPECT_TRUE(conductor.BankErase(0));
    EXPECT_EQ(hub().events,
              concat({kErase3ByteBank0, {"R 60 -> 01"}, furtherReads(498, 50, "R 60 -> 01"),
                      {"sleep 50", "R 60 -> 00"}, kCrcBank0Addresses,
                      {"R 6F -> 00", "W 6F 04", "R 6F -> 04"}, furtherReads(1, 50, "R 6F -> 04"),
                      {"sleep 50", "R 6F -> 00", "R 75 -> DE"}}));
    // Each further read leaves one line, the successful one included: 499 lines, from 500 down to
    // 2.
    EXPECT_EQ(traces(), countdown("Erase wait status:", 500, 2));
}

TEST_F(PollBudgetTest, erase_poll_gives_up_at_the_500th_further_read_without_examining_it) {
    // The busy values cover the free read and 499 further ones. The 500th further read does fetch
    // 00, but it uses up the budget and the call gives up without looking at the value.
    hub().scriptRun(0x60, 0x01, 500);
    hub().scriptRun(0x60, 0x00, 1);

    EXPECT_FALSE(conductor.BankErase(0));
    EXPECT_EQ(hub().events, concat({kErase3ByteBank0, {"R 60 -> 01"},
                                    furtherReads(499, 50, "R 60 -> 01"),
                                    {"sleep 50", "R 60 -> 00"}}));
    // Five hundred lines end at 1. No CRC is started and no "Block Erase fail!" appears, since
    // that line belongs to a wrong checksum.
    EXPECT_EQ(traces(), countdown("Erase wait status:", 500, 1));
}

TEST_F(PollBudgetTest, program_poll_inherits_what_the_ready_poll_left) {
    // The free read and 299 further ones see 00, and the 300th further read sees the ready value
    // 10. That leaves 500 - 300 = 200 units for the program poll, which sees 20 until they are
    // gone.
    hub().scriptRun(0x6F, 0x00, 300);
    hub().scriptRun(0x6F, 0x10, 1);
    hub().scriptRun(0x6F, 0x20, 1);

    EXPECT_FALSE(conductor.WriteData(0, 0, 0, patternBuffer(256)));
    EXPECT_EQ(hub().events,
              concat({{"W 6D 02", "W 71 FF", "W 64 00", "W 65 00", "W 66 00", "R 6F -> 00"},
                      furtherReads(299, 50, "R 6F -> 00"),
                      {"sleep 50", "R 6F -> 10", "B 70 len=256", "W 6F A0", "R 6F -> 20"},
                      furtherReads(200, 50, "R 6F -> 20")}));
    // The second countdown starts at 200, where the first stopped at 201, which shows that both
    // polls draw on one budget.
    EXPECT_EQ(traces(), concat({countdown("waiteData wait status:", 500, 201),
                                countdown("waiteData wait status2:", 200, 1)}));
}

TEST_F(PollBudgetTest, crc_poll_time_out_gives_0_after_500_sleeps_and_no_trace) {
    // The last value repeats, so bit 2 never clears. The call gives 0 without reading 0x75, after
    // 500 sleeps of 50 ms, 25 seconds on the fake clock.
    hub().script(0x6F, {0x00, 0x04});

    EXPECT_EQ(conductor.ReadCRC(0, 0, 0, 0, 0xFF, 0xFF), 0);
    EXPECT_EQ(hub().events, concat({kCrcBank0Addresses, {"R 6F -> 00", "W 6F 04", "R 6F -> 04"},
                                    furtherReads(500, 50, "R 6F -> 04")}));
    EXPECT_THAT(traces(), IsEmpty());
}

// A CRC that times out gives 0, which is not DE, so the erase fails through its ordinary checksum
// comparison and leaves that trace line alone.
TEST_F(PollBudgetTest, crc_time_out_after_an_erase_fails_the_erase) {
    hub().script(0x60, {0x00});
    hub().script(0x6F, {0x00, 0x04});

    EXPECT_FALSE(conductor.BankErase(0));
    EXPECT_EQ(hub().events,
              concat({kErase3ByteBank0, {"R 60 -> 00"}, kCrcBank0Addresses,
                      {"R 6F -> 00", "W 6F 04", "R 6F -> 04"}, furtherReads(500, 50, "R 6F -> 04")}));
    EXPECT_THAT(traces(), ElementsAre("Block Erase fail!"));
}

namespace {

struct ReadyTimeOutCase {
    const char* name;
    bool is4Byte;
    std::function<bool(ManagedConductor&)> call;
    Lines setup;       // the accesses before the ready poll
    // The wait between polls depends on the flash kind here: 50 ms for 3-byte flash and 2 ms for
    // 4-byte flash.
    uint32_t sleepMs;  // the page sleep
};
TOLVAR_PRINTS_CASE_NAME(ReadyTimeOutCase)

const ReadyTimeOutCase kReadyTimeOutCases[] = {
    {"page_write_on_3_byte_flash", false,
     [](ManagedConductor& c) { return c.WriteData(1, 2, 3, patternBuffer(256)); },
     {"W 6D 02", "W 71 FF", "W 64 01", "W 65 02", "W 66 03"}, 50},
    {"mode_mark_on_4_byte_flash", true,
     [](ManagedConductor& c) { return c.SwitchMode(true, 1, 2, 3); },
     {"W 6D 02", "W 71 01", "W 01 00", "W 64 01", "W 65 02", "W 66 03"}, 2},
};

class ReadyTimeOutTest : public IspTest, public ::testing::WithParamInterface<ReadyTimeOutCase> {};

}  // namespace

TEST_P(ReadyTimeOutTest, sends_no_data_and_does_not_start_programming) {
    const ReadyTimeOutCase& c = GetParam();
    useFlash(c.is4Byte);
    // The single 00 repeats for the free read and all 500 further ones, so the ready value never
    // comes.
    hub().script(0x6F, {0x00});

    EXPECT_FALSE(c.call(conductor));
    EXPECT_EQ(hub().events,
              concat({c.setup, {"R 6F -> 00"}, furtherReads(500, c.sleepMs, "R 6F -> 00")}));
    // Bursts are checked apart from the events to show that no page data left either, for the page
    // write and the mode mark alike.
    EXPECT_THAT(hub().bursts, IsEmpty());
    EXPECT_EQ(traces(), countdown("waiteData wait status:", 500, 1));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadyTimeOutTest, ::testing::ValuesIn(kReadyTimeOutCases),
                         CaseName{});

}  // namespace Tolvar::testing
