/*
 * Checks the register accesses of BankErase on flash with 3-byte and 4-byte addresses. The erase
 * writes the bank's address, starts the command through 0x60 and polls that register until it
 * reads 00. It then has the chip compute a CRC over the whole bank, started through 0x6F and read
 * from 0x75, and only DE counts as erased. The table scripts the register reads and lists the
 * expected traffic and traces; a further test records both in one sequence to fix their relative
 * order.
 */
#include "tests/unit/isp/IspFixture.h"

namespace Tolvar::testing {

namespace {

// A script's last value is repeated once the list runs out, so one 0x00 is enough for a register
// that is ready at once.
struct EraseCase {
    const char* name;
    bool is4Byte;
    // The low byte goes to 0x64 and, on 4-byte flash only, the next byte to 0x01. Bank 0x1FF gives
    // 01 and FF there, but plain FF on 3-byte flash, where the upper part is lost.
    int32_t bankIndex;
    std::vector<uint8_t> addressMode;   // reads of 0x77; empty: the read fails
    std::vector<uint8_t> command;       // reads of 0x60
    // The first value is read before the CRC starts and is written back with bit 2 set, so 80
    // becomes 84 and its other bits survive. Later values belong to the poll, which ends when bit
    // 2 is clear.
    std::vector<uint8_t> control;       // reads of 0x6F
    uint8_t crc;                        // read of 0x75
    bool result;
    Lines traffic;
    Lines traces;
};
TOLVAR_PRINTS_CASE_NAME(EraseCase)

const EraseCase kEraseCases[] = {
    {"bank_3_on_3_byte_flash_erases_and_checks_the_bank", false, 3, {0x00}, {0x01, 0x01, 0x00},
     {0x80, 0x80}, 0xDE, true,
     {"W 64 03", "W 65 00", "W 66 00", "W 60 B8", "W 61 D8", "W 60 B9",
      "R 60 -> 01", "sleep 50", "R 60 -> 01", "sleep 50", "R 60 -> 00",
      "W 64 03", "W 65 00", "W 66 00", "W 72 03", "W 73 FF", "W 74 FF",
      "R 6F -> 80", "W 6F 84", "R 6F -> 80", "R 75 -> DE"},
     {"Erase wait status:500", "Erase wait status:499"}},
    {"bank_1FF_on_3_byte_flash_keeps_the_low_byte", false, 0x1FF, {0x00}, {0x00}, {0x00}, 0xDE,
     true,
     {"W 64 FF", "W 65 00", "W 66 00", "W 60 B8", "W 61 D8", "W 60 B9", "R 60 -> 00",
      "W 64 FF", "W 65 00", "W 66 00", "W 72 FF", "W 73 FF", "W 74 FF",
      "R 6F -> 00", "W 6F 04", "R 6F -> 00", "R 75 -> DE"},
     {}},
    {"bank_1FF_on_4_byte_flash_sets_0x77_bit_5_and_polls_at_50_ms", true, 0x1FF, {0x05},
     {0x01, 0x01, 0x00}, {0x00, 0x04, 0x00}, 0xDE, true,
     {"R 77 -> 05", "W 77 25", "W 01 01", "W 64 FF", "W 65 00", "W 66 00",
      "W 60 A0", "W 61 D8", "W 60 A1",
      "R 60 -> 01", "sleep 50", "R 60 -> 01", "sleep 50", "R 60 -> 00",
      "W 01 01", "W 64 FF", "W 65 00", "W 66 00", "W A3 01", "W 72 FF", "W 73 FF", "W 74 FF",
      "R 6F -> 00", "W 6F 04", "R 6F -> 04", "sleep 50", "R 6F -> 00", "R 75 -> DE"},
     {"HW 0x77 readValue=5", "Erase wait status:500", "Erase wait status:499"}},
    {"bit_5_already_set_is_written_again", true, 0, {0xA7}, {0x00}, {0x00}, 0xDE, true,
     {"R 77 -> A7", "W 77 A7", "W 01 00", "W 64 00", "W 65 00", "W 66 00",
      "W 60 A0", "W 61 D8", "W 60 A1", "R 60 -> 00",
      "W 01 00", "W 64 00", "W 65 00", "W 66 00", "W A3 00", "W 72 00", "W 73 FF", "W 74 FF",
      "R 6F -> 00", "W 6F 04", "R 6F -> 00", "R 75 -> DE"},
     {"HW 0x77 readValue=A7"}},
    {"failed_0x77_read_shows_0_and_writes_bit_5_alone", true, 2, {}, {0x00}, {0x00}, 0xDE, true,
     {"R 77 -> fail", "W 77 20", "W 01 00", "W 64 02", "W 65 00", "W 66 00",
      "W 60 A0", "W 61 D8", "W 60 A1", "R 60 -> 00",
      "W 01 00", "W 64 02", "W 65 00", "W 66 00", "W A3 00", "W 72 02", "W 73 FF", "W 74 FF",
      "R 6F -> 00", "W 6F 04", "R 6F -> 00", "R 75 -> DE"},
     {"HW 0x77 readValue=0"}},
    {"crc_other_than_DE_fails_the_erase", false, 1, {0x00}, {0x00}, {0x00}, 0xDF, false,
     {"W 64 01", "W 65 00", "W 66 00", "W 60 B8", "W 61 D8", "W 60 B9", "R 60 -> 00",
      "W 64 01", "W 65 00", "W 66 00", "W 72 01", "W 73 FF", "W 74 FF",
      "R 6F -> 00", "W 6F 04", "R 6F -> 00", "R 75 -> DF"},
     {"Block Erase fail!"}},
};

class BankEraseTest : public IspTest, public ::testing::WithParamInterface<EraseCase> {};

}  // namespace

TEST_P(BankEraseTest, makes_exactly_the_erase_and_check_traffic) {
    const EraseCase& c = GetParam();
    useFlash(c.is4Byte);
    // An empty list cannot be scripted as a value, so it makes the read fail; BankErase then goes
    // on as if 0 had been read and writes 20.
    if (c.addressMode.empty()) {
        hub().failingReads.insert(0x77);
    } else {
        hub().script(0x77, c.addressMode);
    }
    hub().script(0x60, c.command);
    hub().script(0x6F, c.control);
    hub().script(0x75, {c.crc});

    EXPECT_EQ(conductor.BankErase(c.bankIndex), c.result);
    // Comparing the entire list also catches additional accesses, such as a read of 0x77 on 3-byte
    // flash, where the script is set but must stay unused.
    EXPECT_EQ(hub().events, c.traffic);
    EXPECT_EQ(traces(), c.traces);
}

INSTANTIATE_TEST_SUITE_P(Cases, BankEraseTest, ::testing::ValuesIn(kEraseCases), CaseName{});

}  // namespace Tolvar::testing

namespace Tolvar::testing {

TEST_F(IspTest, erase_trace_lines_sit_between_the_accesses_they_report) {
    // Trace lines go into the traffic record itself, so their place among the accesses shows.
    SetDebugTraceSink([this](std::string_view line) {
        hub().events.push_back("trace " + std::string(line));
    });
    // The sink is already in place, and useFlash clears the record after its setter, so the
    // sequence begins with the read of 0x77.
    useFlash(true);
    hub().script(0x77, {0x05});
    hub().script(0x60, {0x01, 0x00});
    // Any checksum but DE makes the erase fail, which brings the closing trace line into the
    // sequence. 0x6F is left unscripted and reads 00.
    hub().script(0x75, {0xDF});

    EXPECT_FALSE(conductor.BankErase(0));
    // The 0x77 line comes between the read and the write of 05 | 20 = 25. The wait line follows
    // the repeated read, not the sleep, and shows the budget before that read is charged: 500 for
    // the first.
    EXPECT_EQ(hub().events,
              Lines({"R 77 -> 05", "trace HW 0x77 readValue=5", "W 77 25",
                     "W 01 00", "W 64 00", "W 65 00", "W 66 00", "W 60 A0", "W 61 D8", "W 60 A1",
                     "R 60 -> 01", "sleep 50", "R 60 -> 00", "trace Erase wait status:500",
                     "W 01 00", "W 64 00", "W 65 00", "W 66 00",
                     "W A3 00", "W 72 00", "W 73 FF", "W 74 FF",
                     "R 6F -> 00", "W 6F 04", "R 6F -> 00", "R 75 -> DF",
                     "trace Block Erase fail!"}));
}

}  // namespace Tolvar::testing
