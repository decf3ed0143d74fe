/*
 * Checks how WriteData programs one page: address registers, a wait for ready, a 256-byte burst,
 * the start, and a wait for the end. The cases vary the flash type, the width of the address
 * arguments, the buffer size and the reads of 0x6F. The flash must be chosen and the reads
 * scripted before the call, since both shape the traffic that is compared.
 */
#include "tests/unit/isp/IspFixture.h"

namespace Tolvar::testing {

namespace {

struct PageCase {
    const char* name;
    bool is4Byte;
    // Each argument is cut to bytes: 0x123 gives 0x23 for 0x64, and its bits 15 to 8, 0x01, go to
    // 0x01 on 4-byte flash alone. An argument of -1 gives FF for both.
    int32_t startAddress1, startAddress2, startAddress3;
    size_t bufferSize;
    std::vector<uint8_t> control;   // reads of 0x6F
    Lines traffic;
    // One countdown spans both waits: two sleeps before ready trace 500 and 499, so the first
    // sleep after the start traces 498, not 500.
    Lines traces;
};
TOLVAR_PRINTS_CASE_NAME(PageCase)

const PageCase kPageCases[] = {
    {"ready_and_done_at_first_read_on_3_byte_flash", false, 0x12, 0x34, 0x56, 256, {0x10, 0x00},
     {"W 6D 02", "W 71 FF", "W 64 12", "W 65 34", "W 66 56", "R 6F -> 10", "B 70 len=256",
      "W 6F A0", "R 6F -> 00"},
     {}},
    {"3_byte_flash_drops_bits_15_to_8_and_sends_only_256_of_300", false, 0x123, 0, 0x80, 300,
     {0x10, 0x00},
     {"W 6D 02", "W 71 FF", "W 64 23", "W 65 00", "W 66 80", "R 6F -> 10", "B 70 len=256",
      "W 6F A0", "R 6F -> 00"},
     {}},
    {"4_byte_flash_writes_bits_15_to_8_to_0x01_first", true, 0x123, 0, 0, 256, {0x10, 0x00},
     {"W 6D 02", "W 71 FF", "W 01 01", "W 64 23", "W 65 00", "W 66 00", "R 6F -> 10",
      "B 70 len=256", "W 6F A0", "R 6F -> 00"},
     {}},
    {"negative_and_wide_arguments_give_their_low_bytes", true, -1, 0x1FF, 0x80, 256,
     {0x10, 0x00},
     {"W 6D 02", "W 71 FF", "W 01 FF", "W 64 FF", "W 65 FF", "W 66 80", "R 6F -> 10",
      "B 70 len=256", "W 6F A0", "R 6F -> 00"},
     {}},
    {"polls_sleep_50_ms_on_3_byte_flash", false, 1, 2, 3, 256, {0x00, 0x00, 0x10, 0x20, 0x00},
     {"W 6D 02", "W 71 FF", "W 64 01", "W 65 02", "W 66 03",
      "R 6F -> 00", "sleep 50", "R 6F -> 00", "sleep 50", "R 6F -> 10",
      "B 70 len=256", "W 6F A0", "R 6F -> 20", "sleep 50", "R 6F -> 00"},
     {"waiteData wait status:500", "waiteData wait status:499", "waiteData wait status2:498"}},
    {"polls_sleep_2_ms_on_4_byte_flash", true, 1, 2, 3, 256, {0x00, 0x00, 0x10, 0x20, 0x00},
     {"W 6D 02", "W 71 FF", "W 01 00", "W 64 01", "W 65 02", "W 66 03",
      "R 6F -> 00", "sleep 2", "R 6F -> 00", "sleep 2", "R 6F -> 10",
      "B 70 len=256", "W 6F A0", "R 6F -> 20", "sleep 2", "R 6F -> 00"},
     {"waiteData wait status:500", "waiteData wait status:499", "waiteData wait status2:498"}},
};

class WriteDataTest : public IspTest, public ::testing::WithParamInterface<PageCase> {};

}  // namespace

TEST_P(WriteDataTest, programs_the_first_256_bytes_in_one_burst) {
    const PageCase& c = GetParam();
    useFlash(c.is4Byte);
    hub().script(0x6F, c.control);
    const std::vector<uint8_t> buffer = patternBuffer(c.bufferSize);

    EXPECT_TRUE(conductor.WriteData(c.startAddress1, c.startAddress2, c.startAddress3, buffer));
    EXPECT_EQ(hub().events, c.traffic);
    // The 300-byte case needs patternBuffer(300) to begin with the same bytes as
    // patternBuffer(256), as the expected burst is the same whatever the buffer size.
    EXPECT_EQ(hub().bursts, std::vector<std::vector<uint8_t>>{patternBuffer(256)});
    EXPECT_EQ(traces(), c.traces);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteDataTest, ::testing::ValuesIn(kPageCases), CaseName{});

}  // namespace Tolvar::testing
