/*
 * Checks crc8 and crc8Fill against fixed values, including a start value carried over from an
 * earlier part.
 */
#include "isp/Crc8.h"

#include <gtest/gtest.h>

#include <vector>

namespace Tolvar {

TEST(Crc8, erased_bank_gives_DE) {
    std::vector<uint8_t> bank(65536, 0xFF);
    EXPECT_EQ(crc8(bank), kErasedBankCrc);
    EXPECT_EQ(crc8Fill(0xFF, 65536), 0xDE);
}

TEST(Crc8, known_values_and_continuation) {
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc8(check), 0xF4);  // the catalogued check value of CRC-8/SMBUS
    EXPECT_EQ(crc8({}), 0x00);
    const uint8_t head[] = {'1', '2', '3', '4'};
    const uint8_t tail[] = {'5', '6', '7', '8', '9'};
    // Feeding the first part's result in as the start value must equal one pass over all nine
    // digits.
    EXPECT_EQ(crc8(tail, crc8(head)), 0xF4);
    EXPECT_EQ(crc8Fill(0xFF, 3, crc8(head)), crc8(std::vector<uint8_t>{'1', '2', '3', '4', 0xFF, 0xFF, 0xFF}));
}

}  // namespace Tolvar
