// The serial NOR flash behind the chip, reached through the chip's engines: erase, page
// program, the CRC engine, 4-byte addressing, and busy bits that stay set for their time.

#include <array>
#include <chrono>
#include <thread>

#include "isp/Crc8.h"
#include "sim/tests/SimHost.h"

namespace RhSimTest {
namespace {

using FlashTest = SimTest;

std::vector<uint8_t> flashBytes(uint32_t address, uint32_t length) {
    std::vector<uint8_t> bytes(length);
    EXPECT_EQ(sim().ReadFlash(kHub, address, bytes.data(), length), 0) << sim().LastError();
    return bytes;
}

TEST_F(FlashTest, erased_bank_checksums_to_0xDE_and_written_data_to_the_host_crc) {
    start();
    openHub();
    ChipHost c = chip();
    c.prepare();
    EXPECT_EQ(c.crc(0x30000, 0x3FFFF), Tolvar::kErasedBankCrc);
    std::vector<uint8_t> bank(0x10000, 0xFF);
    for (uint32_t page = 0; page < 4; ++page) {
        const auto data = pattern(256, static_cast<uint8_t>(page));
        c.program(0x30000 + page * 0x100, data);
        std::copy(data.begin(), data.end(), bank.begin() + page * 0x100);
    }
    EXPECT_EQ(c.crc(0x30000, 0x3FFFF), hostCrc(bank));
    // The range is inclusive: a range of one byte is that byte's CRC.
    EXPECT_EQ(c.crc(0x30005, 0x30005), hostCrc(std::span(bank).subspan(5, 1)));
    EXPECT_EQ(c.crc(0x30000, 0x301FF), hostCrc(std::span(bank).first(0x200)));
    c.erase(3);
    EXPECT_EQ(c.crc(0x30000, 0x3FFFF), Tolvar::kErasedBankCrc);
    EXPECT_EQ(flashBytes(0x30000, 4), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(FlashTest, program_only_clears_bits_and_wraps_inside_its_page) {
    start();
    openHub();
    ChipHost c = chip();
    c.prepare();
    c.program(0x1000, std::array<uint8_t, 2>{0xF0, 0x0F});
    c.program(0x1000, std::array<uint8_t, 2>{0x3C, 0xFF});
    EXPECT_EQ(flashBytes(0x1000, 2), (std::vector<uint8_t>{0x30, 0x0F}));

    // 256 bytes from the middle of a page: the second half lands at the page's start.
    const auto data = pattern(256, 9);
    c.program(0x2080, data);
    const auto page = flashBytes(0x2000, 256);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 128, page.begin() + 0x80));
    EXPECT_TRUE(std::equal(data.begin() + 128, data.end(), page.begin()));
    EXPECT_EQ(flashBytes(0x2100, 1)[0], 0xFF);  // the next page is untouched
}

TEST_F(FlashTest, erase_clears_exactly_one_64k_block) {
    start();
    openHub();
    ChipHost c = chip();
    c.prepare();
    for (uint32_t address : {0x1FFFFu, 0x20000u, 0x2FFFFu, 0x30000u}) {
        c.program(address, std::array<uint8_t, 1>{0x00});
    }
    c.erase(2);
    EXPECT_EQ(flashBytes(0x1FFFF, 1)[0], 0x00);
    EXPECT_EQ(flashBytes(0x20000, 1)[0], 0xFF);
    EXPECT_EQ(flashBytes(0x2FFFF, 1)[0], 0xFF);
    EXPECT_EQ(flashBytes(0x30000, 1)[0], 0x00);
}

TEST_F(FlashTest, four_byte_flash_takes_the_top_address_byte_and_bit_5_of_0x77) {
    start({{"chip", {{"variant", 4}, {"flash_size", 32 << 20}}}});
    openHub();
    ChipHost c(hub, 4, true);
    c.prepare();
    const uint32_t high = 0x1230000;  // bank 0x123, beyond 16 MiB
    const auto data = pattern(256, 4);
    c.erase(0x123);
    c.program(high, data);
    EXPECT_EQ(flashBytes(high, 256), data);
    EXPECT_EQ(flashBytes(high & 0xFFFFFF, 1)[0], 0xFF);  // nothing landed 16 MiB lower
    std::vector<uint8_t> bank(0x10000, 0xFF);
    std::copy(data.begin(), data.end(), bank.begin());
    EXPECT_EQ(c.crc(high, high + 0xFFFF), hostCrc(bank));

    // A 3-byte set-up while bit 5 of 0x77 is set, and a 4-byte one while it is clear, erase
    // nothing.
    for (const auto& [mode, setUp] : {std::pair{0x20, 0xB8}, std::pair{0x00, 0xA0}}) {
        c.w(0x77, static_cast<uint8_t>(mode));
        c.w(0x01, 0x01);
        c.w(0x64, 0x23);
        c.w(0x60, static_cast<uint8_t>(setUp));
        c.w(0x61, 0xD8);
        c.w(0x60, static_cast<uint8_t>(setUp | 1));
        EXPECT_EQ(flashBytes(high, 256), data) << std::hex << setUp;
    }
    EXPECT_NE(log().find("erase ignored: 3-byte address set-up (0xB8) while 4-byte addressing"),
              std::string::npos);
    EXPECT_NE(log().find("erase ignored: 4-byte address set-up (0xA0) while 4-byte addressing"),
              std::string::npos);
}

TEST_F(FlashTest, four_byte_layout_on_a_three_byte_flash_erases_the_wrong_block) {
    start();
    openHub();
    ChipHost right = chip();
    right.prepare();
    right.program(0x50000, std::array<uint8_t, 1>{0x00});
    ChipHost wrong(hub, 1, true);
    wrong.erase(5);  // the flash reads 0x00, 0x05, 0x00: block 0, not block 5
    EXPECT_EQ(flashBytes(0x50000, 1)[0], 0x00);
    EXPECT_NE(log().find("erase at the wrong address"), std::string::npos);
}

TEST_F(FlashTest, busy_bits_stay_set_for_their_modelled_time) {
    // A time scale of 0.05 turns 150 ms of erase into 7.5 ms and 100 ms of page program into
    // 5 ms: long enough to be seen set right after the start even on a busy machine. The bus
    // time of the accesses is owed in batches of up to half a millisecond and counts as passed,
    // so the steady clock may show up to that much less.
    start({{"time_scale", 0.05}, {"timing", {{"call_latency_ms", 0}, {"page_program_ms", 100}}}});
    openHub();
    ChipHost c = chip();
    c.prepare();
    using Clock = std::chrono::steady_clock;

    auto begin = Clock::now();
    c.w(0x64, 0x01);
    c.w(0x60, 0xB8);
    c.w(0x61, 0xD8);
    c.w(0x60, 0xB9);
    EXPECT_EQ(c.r(0x60) & 0x01, 0x01);
    ASSERT_TRUE(c.waitFor(0x60, 0x01, false));
    EXPECT_GE(Clock::now() - begin, std::chrono::microseconds(7000));

    c.w(0x6D, 0x02);
    c.w(0x71, 0x00);
    c.burst(std::array<uint8_t, 1>{0x00});
    begin = Clock::now();
    c.w(0x6F, 0xA0);
    EXPECT_EQ(c.r(0x6F) & 0xB0, 0xA0);  // ISP mode kept, programming, not ready for data
    ASSERT_TRUE(c.waitFor(0x6F, 0x20, false));
    EXPECT_GE(Clock::now() - begin, std::chrono::microseconds(4500));
    EXPECT_EQ(c.r(0x6F) & 0xB0, 0x90);
}

TEST_F(FlashTest, a_command_started_while_the_flash_is_busy_waits_its_turn) {
    // RTK2 starts its status write without waiting; the erase that follows still happens.
    start({{"time_scale", 0.05}, {"timing", {{"call_latency_ms", 0}}}, {"chip", {{"variant", 2}}}});
    openHub();
    ChipHost c = chip(2);
    c.prepare();
    c.program(0x10, std::array<uint8_t, 1>{0x00});
    c.writeSoftwareProtection(false);
    c.erase(0);
    EXPECT_EQ(c.crc(0, 0xFFFF), Tolvar::kErasedBankCrc);
}

}  // namespace
}  // namespace RhSimTest
