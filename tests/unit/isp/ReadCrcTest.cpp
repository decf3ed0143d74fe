/*
 * Checks ReadCRC, which writes a start and an end address, sets bit 2 of 0x6F to start the
 * checksum, polls until that bit clears and returns the byte from 0x75. Each row scripts the reads
 * and lists the exact accesses expected for one flash kind, and no row may leave a trace line.
 */
#include "tests/unit/isp/IspFixture.h"

namespace Tolvar::testing {

namespace {

struct CrcCase {
    const char* name;
    bool is4Byte;
    // Only low bytes reach 0x64 to 0x66 and 0x72 to 0x74, so -1 is sent as FF. On 4-byte flash the
    // next byte of start1 and end1 goes to 0x01 and 0xA3: 0x123 is split into 01 and 23.
    int32_t start1, start2, start3, end1, end2, end3;
    std::vector<uint8_t> control;   // reads of 0x6F
    std::vector<uint8_t> crc;       // reads of 0x75; empty: the read fails
    int32_t result;
    Lines traffic;
};
TOLVAR_PRINTS_CASE_NAME(CrcCase)

const CrcCase kCrcCases[] = {
    {"3_byte_flash_keeps_isp_mode_while_starting_the_crc", false, 1, 2, 3, 4, 5, 6, {0x80, 0x80},
     {0xDE}, 222,
     {"W 64 01", "W 65 02", "W 66 03", "W 72 04", "W 73 05", "W 74 06",
      "R 6F -> 80", "W 6F 84", "R 6F -> 80", "R 75 -> DE"}},
    {"4_byte_flash_writes_0x01_and_0xA3_and_FF_is_255", true, 0x123, 0x1FF, -1, 0x123, 0x45,
     0x67, {0x00, 0x00}, {0xFF}, 255,
     {"W 01 01", "W 64 23", "W 65 FF", "W 66 FF", "W A3 01", "W 72 23", "W 73 45", "W 74 67",
      "R 6F -> 00", "W 6F 04", "R 6F -> 00", "R 75 -> FF"}},
    {"crc_poll_sleeps_50_ms_on_4_byte_flash", true, 0, 0, 0, 0, 0xFF, 0xFF,
     {0x80, 0x84, 0x84, 0x80}, {0x5A}, 0x5A,
     {"W 01 00", "W 64 00", "W 65 00", "W 66 00", "W A3 00", "W 72 00", "W 73 FF", "W 74 FF",
      "R 6F -> 80", "W 6F 84", "R 6F -> 84", "sleep 50", "R 6F -> 84", "sleep 50",
      "R 6F -> 80", "R 75 -> 5A"}},
    {"failed_result_read_gives_the_last_0x6F_value", false, 0, 0, 0, 0, 0xFF, 0xFF,
     {0x80, 0x80}, {}, 0x80,
     {"W 64 00", "W 65 00", "W 66 00", "W 72 00", "W 73 FF", "W 74 FF",
      "R 6F -> 80", "W 6F 84", "R 6F -> 80", "R 75 -> fail"}},
};

class ReadCrcTest : public IspTest, public ::testing::WithParamInterface<CrcCase> {};

}  // namespace

TEST_P(ReadCrcTest, has_the_chip_checksum_the_range_silently) {
    const CrcCase& c = GetParam();
    useFlash(c.is4Byte);
    hub().script(0x6F, c.control);
    // A failed result read is not reported as an error: the call returns the last value of 0x6F,
    // 0x80 in that row.
    if (c.crc.empty()) {
        hub().failingReads.insert(0x75);
    } else {
        hub().script(0x75, c.crc);
    }

    EXPECT_EQ(conductor.ReadCRC(c.start1, c.start2, c.start3, c.end1, c.end2, c.end3), c.result);
    EXPECT_EQ(hub().events, c.traffic);
    EXPECT_THAT(traces(), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadCrcTest, ::testing::ValuesIn(kCrcCases), CaseName{});

}  // namespace Tolvar::testing
