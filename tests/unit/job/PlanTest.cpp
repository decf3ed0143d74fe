/*
 * Checks how an image becomes a plan of flash banks, pages to send and CRCs to expect, and which
 * placements are refused. An ExpectedFlash is built first, from bytes at an offset or from
 * segments, with an optional mode mark; planFlash divides it into banks and pageBytes cuts single
 * pages out of it. Addresses the image does not cover read as kErased, and the page, gap and CRC
 * checks all rest on that. Refusals arrive as a JobError, which two helpers turn into text.
 */
#include "job/Plan.h"

#include <gtest/gtest.h>

#include "TestImages.h"
#include "job/JobError.h"

namespace Tolvar::job {

using test::noise;

namespace {

// Gives the refusal's message, or an empty string when the placement is accepted, so one table can
// hold both kinds of case. Only JobError is caught; another exception type would fail the test.
std::string placementError(uint64_t size, uint64_t offset, bool fourByte, uint64_t flashSize, bool given) {
    try {
        checkPlacement("img.bin", size, offset, Geometry{fourByte, flashSize}, given);
    } catch (const JobError& failure) {
        EXPECT_EQ(failure.outcome(), Outcome::BadInput);
        return failure.what();
    }
    return "";
}

// Runs both checks in turn and gives the first refusal. The placement check sees only the
// geometry, so a clash with image data can come only from planFlash.
std::string markError(const ExpectedFlash& image, uint64_t mark, Geometry geometry) {
    try {
        checkModeMarkPlacement(mark, geometry);
        planFlash(image, mark);
    } catch (const JobError& failure) {
        EXPECT_EQ(failure.outcome(), Outcome::BadInput);
        return failure.what();
    }
    return "";
}

}  // namespace

TEST(Plan, banks_touched_pages_sent_and_pages_skipped) {
    // Bank 1: data, then a blank page at 0x10200, then a page that is blank but for one byte.
    // Bank 2: blank through and through. Bank 3: 0x1801 bytes, so its last page is partial.
    std::vector<uint8_t> bytes = noise(2 * kBankSize + 0x1801);
    // Indexes into bytes count from the start of the image, which lies at 0x10000: index 0x200 is
    // flash address 0x10200.
    std::fill_n(bytes.begin() + 0x200, kPageSize, kErased);
    std::fill_n(bytes.begin() + 0x300, kPageSize, kErased);
    // This is the last byte of the page at 0x10300. A single byte other than 0xFF is enough for a
    // page to be sent.
    bytes[0x3FF] = 0x7E;
    std::fill_n(bytes.begin() + kBankSize, kBankSize, kErased);
    const ExpectedFlash image(bytes, 0x10000, std::nullopt);
    const FlashPlan plan = planFlash(image, std::nullopt);

    ASSERT_EQ(plan.banks.size(), 3u);
    EXPECT_EQ(plan.banks[0].index, 1u);
    EXPECT_EQ(plan.banks[0].pages.size(), 255u);
    EXPECT_EQ(plan.banks[0].pagesSkipped, 1u);
    // The page at 0x10200 is skipped, so the third one sent after 0x10000 and 0x10100 is 0x10300.
    EXPECT_EQ(plan.banks[0].pages[2], 0x10300u);
    // A blank bank stays in the plan with no pages to send, and still has a CRC to be checked
    // against.
    EXPECT_EQ(plan.banks[1].pages.size(), 0u);
    EXPECT_EQ(plan.banks[1].pagesSkipped, 256u);
    EXPECT_EQ(plan.banks[1].crc, kErasedBankCrc);
    EXPECT_EQ(plan.banks[2].pages.size(), 25u);  // 0x1801 bytes: 24 whole pages and one byte
    EXPECT_EQ(plan.banks[2].imageBytes, 0x1801u);
    EXPECT_EQ(plan.pagesToSend, 280u);
    // One page from bank 1 and 256 from bank 2. The 231 pages of bank 3 that lie past the end of
    // the image are not counted as skipped.
    EXPECT_EQ(plan.pagesSkipped, 257u);

    uint8_t page[kPageSize];
    // Flash address 0x31800 is image index 0x21800, the last byte of the image; the rest of the
    // page is filled with 0xFF.
    pageBytes(image, 0x31800, page);
    EXPECT_EQ(page[0], bytes[2 * kBankSize + 0x1800]);
    EXPECT_EQ(page[1], kErased);
    EXPECT_EQ(page[255], kErased);
}

TEST(Plan, segments_touch_their_banks_only_and_each_bank_names_what_it_loses) {
    // 0x100 bytes ending in the middle of a page of bank 1, then 0x80 bytes from the middle of
    // that same page; bank 4 from 0x40010 on, past its end into bank 5; banks 2 and 3 untouched.
    const std::vector<ImageSegment> segments = {
        {0x10000, noise(0x180, 1)}, {0x10200, noise(0x80, 2)}, {0x40010, noise(kBankSize, 3)}};
    // The segments cover 0x10000-0x1017F, 0x10200-0x1027F and 0x40010-0x5000F.
    const ExpectedFlash image(segments, std::nullopt);
    EXPECT_EQ(image.banks(), (std::vector<uint32_t>{1, 4, 5}));
    // Runs are pairs of first and last bank, both included: neighbours 4 and 5 join, while bank 1
    // stands alone.
    EXPECT_EQ(image.touchedRuns(), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {4, 5}}));
    EXPECT_EQ(image.imageSize(), 0x200u + kBankSize);
    const FlashPlan plan = planFlash(image, std::nullopt);
    ASSERT_EQ(plan.banks.size(), 3u);
    EXPECT_EQ(plan.banks[0].pages, (std::vector<uint64_t>{0x10000, 0x10100, 0x10200}));
    EXPECT_EQ(plan.banks[0].imageBytes, 0x200u);
    // Ranges include their last address. The gap between the first two segments and the rest of
    // the bank after the second are listed apart.
    EXPECT_EQ(plan.banks[0].erasedOutside,
              (std::vector<AddressRange>{{0x10180, 0x101FF}, {0x10280, 0x1FFFF}}));
    EXPECT_EQ(erasedOutsideText(plan.banks[0]),
              "bank 1: 0x010180-0x0101FF, 0x010280-0x01FFFF erased, not in the image");
    EXPECT_EQ(plan.banks[1].erasedOutside, (std::vector<AddressRange>{{0x40000, 0x4000F}}));
    EXPECT_EQ(plan.banks[2].erasedOutside, (std::vector<AddressRange>{{0x50010, 0x5FFFF}}));
    // Starting 0x10 into a page, one bank's worth of data touches 257 pages: 256 in bank 4 and one
    // in bank 5 for the last 0x10 bytes.
    EXPECT_EQ(plan.banks[1].pages.size() + plan.banks[2].pages.size(), 257u);
    // Gaps read erased, within the bank and its pages.
    uint8_t page[kPageSize];
    // The first segment ends at 0x1017F, so index 0x7F is its last byte and 0x80 the first of the
    // gap.
    pageBytes(image, 0x10100, page);
    EXPECT_EQ(page[0x7F], segments[0].bytes[0x17F]);
    EXPECT_EQ(page[0x80], kErased);
    // The reference bank is built by hand from 0xFF with both segments laid in, since the CRC
    // covers the whole bank, gaps included.
    std::vector<uint8_t> bank1(kBankSize, kErased);
    std::copy(segments[0].bytes.begin(), segments[0].bytes.end(), bank1.begin());
    std::copy(segments[1].bytes.begin(), segments[1].bytes.end(), bank1.begin() + 0x200);
    EXPECT_EQ(plan.banks[0].crc, crc8(bank1));

    // A bank covered whole loses nothing.
    const FlashPlan whole = planFlash(ExpectedFlash(noise(kBankSize), 0, std::nullopt), std::nullopt);
    EXPECT_TRUE(whole.banks[0].erasedOutside.empty());
    EXPECT_EQ(erasedOutsideText(whole.banks[0]), "");
}

TEST(Plan, each_bank_expects_the_crc_of_the_image_and_0xFF_beyond_it) {
    const std::vector<uint8_t> bytes = noise(kBankSize + 1000);
    const FlashPlan plan = planFlash(ExpectedFlash(bytes, 0x40000, std::nullopt), std::nullopt);
    ASSERT_EQ(plan.banks.size(), 2u);
    // Only 1000 bytes reach bank 5; the CRC expected there runs over these and 0xFF up to the end
    // of the bank.
    std::vector<uint8_t> second(kBankSize, kErased);
    std::copy(bytes.begin() + kBankSize, bytes.end(), second.begin());
    EXPECT_EQ(plan.banks[0].crc, crc8(std::span<const uint8_t>(bytes).first(kBankSize)));
    EXPECT_EQ(plan.banks[1].crc, crc8(second));
    EXPECT_EQ(plan.banks[1].index, 5u);
}

TEST(Plan, placement_is_checked_against_offset_flash_and_address_space) {
    const uint64_t MiB = 1 << 20;
    // An empty error means accepted. With given set, messages name the flash size; without it,
    // they name the 16 MiB that 3-byte addresses reach. The end address in a message is that of
    // the last byte: 1 MiB plus one byte from 0 ends at 0x100000. The suggested offset is rounded
    // down to its bank, so 0xF0001 becomes 0xF0000.
    struct Case {
        uint64_t size, offset;
        bool fourByte;
        uint64_t flashSize;
        bool given;
        const char* error;
    } cases[] = {
        {MiB, 0, false, MiB, true, ""},
        {MiB - kBankSize, kBankSize, false, MiB, true, ""},
        {16 * MiB, 0, false, 16 * MiB, false, ""},
        {1, 0xFFFFFFFFull - 0xFFFF, true, 1ull << 32, false, ""},
        {100, 0x1200, false, MiB, true,
         "the offset 0x1200 is not on a 64 KiB bank boundary; use a multiple of 0x10000, such as 0x0"},
        {MiB + 1, 0, false, MiB, true,
         "image 'img.bin' (1048577 bytes) at 0x000000 ends at 0x100000, beyond the 1 MiB flash; "
         "use a smaller image or offset"},
        {2, 0xF0001, false, MiB, true,
         "the offset 0xF0001 is not on a 64 KiB bank boundary; use a multiple of 0x10000, such as 0xF0000"},
        {kBankSize + 1, MiB - kBankSize, false, MiB, true,
         "image 'img.bin' (65537 bytes) at 0x0F0000 ends at 0x100000, beyond the 1 MiB flash; "
         "use a smaller image or offset"},
        {16 * MiB + 1, 0, false, 16 * MiB, false,
         "image 'img.bin' (16777217 bytes) at 0x000000 ends at 0x01000000, beyond the 16 MiB that 3-byte "
         "addresses reach; a larger flash needs 4-byte addresses and its size given"},
        {10, 16 * MiB, false, 16 * MiB, false,
         "the offset 0x1000000 lies beyond the 16 MiB that 3-byte addresses reach; choose an offset inside the flash"},
        {10, MiB, false, MiB, true,
         "the offset 0x100000 lies beyond the 1 MiB flash; choose an offset inside the flash"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(placementError(c.size, c.offset, c.fourByte, c.flashSize, c.given), c.error)
            << c.size << " at " << c.offset;
    }
}

TEST(Plan, mode_mark_goes_only_where_the_image_has_no_data) {
    std::vector<uint8_t> bytes = noise(0x2000);
    std::fill(bytes.begin() + 0x1000, bytes.end(), kErased);  // padding at the end of the image
    // Leaves a one-byte hole with data on both sides, so a mark at 0xFFD has its first byte on
    // 0xFF and its second on data at 0xFFE.
    bytes[0xFFD] = kErased;
    const ExpectedFlash image(bytes, 0, std::nullopt);
    const Geometry mib{false, 1 << 20};
    EXPECT_EQ(markError(image, 0x1000, mib), "");  // on the image's 0xFF padding
    EXPECT_EQ(markError(image, 0xF0000, mib), "");  // outside the image
    EXPECT_EQ(markError(image, 0xFFC, mib),
              "the image has data at 0x000FFC, where the mode mark 0xFFC would go; choose an address the image leaves 0xFF");
    EXPECT_EQ(markError(image, 0xFFD, mib),  // only the second byte falls on data
              "the image has data at 0x000FFE, where the mode mark 0xFFD would go; choose an address the image leaves 0xFF");
    // The address lies on padding and inside the flash, so the page wrap is the only ground for
    // refusal.
    EXPECT_EQ(markError(image, 0x10FF, mib),
              "the mode mark 0x10FF is the last byte of a page, so its second byte would wrap to the start of the "
              "page; choose an address one lower");
    // 0xFFFFF is also the last byte of a page, but its second byte would fall at 0x100000, and the
    // end of the flash is what gets reported.
    EXPECT_EQ(markError(image, 0xFFFFF, mib),
              "the mode mark 0xFFFFF lies beyond the end of the flash; choose an address inside it");
    // The flash is 4 GiB here, so the address is inside it and only the 16 MiB limit for marks
    // refuses it.
    EXPECT_EQ(markError(image, 0x1000000, Geometry{true, 1ull << 32}),
              "the mode mark 0x1000000 lies beyond the first 16 MiB, the only place a mode mark can go; choose an "
              "address inside it");
}

TEST(Plan, a_mode_mark_in_the_expectation_changes_its_bank_crc) {
    std::vector<uint8_t> bytes = noise(kBankSize);
    // Blanks the upper half so that the mark at 0x9000 falls where the image has no data.
    std::fill(bytes.begin() + 0x8000, bytes.end(), kErased);
    const ExpectedFlash marked(bytes, 0, 0x9000);
    // The mark is two bytes, 0xAA and then 0x55 at the next address; with them put in by hand, the
    // plain bytes give the CRC the marked image must have.
    bytes[0x9000] = 0xAA;
    bytes[0x9001] = 0x55;
    EXPECT_EQ(marked.crc(0, kBankSize - 1), crc8(bytes));
    EXPECT_EQ(marked.byteAt(0x9001), 0x55);
    EXPECT_FALSE(marked.bankAllZero(0));
}

}  // namespace Tolvar::job
