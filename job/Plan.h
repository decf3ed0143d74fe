#pragma once

// The work a flash job does, worked out before the device is touched: the banks to erase, the
// pages to send, the pages left to the erase, and the CRC each bank must show afterwards.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job/Layout.h"

namespace Tolvar::job {

struct BankPlan {
    uint32_t index = 0;
    std::vector<uint64_t> pages;  // addresses of the pages to send, ascending
    uint32_t pagesSkipped = 0;    // pages of the image that hold only 0xFF: the erase leaves them so
    uint64_t imageBytes = 0;      // bytes of the image in this bank
    uint8_t crc = 0;              // CRC-8 of the whole bank once written
    /// The parts of the bank that hold none of the image: the erase leaves them 0xFF, so what
    /// they held before is lost.
    std::vector<AddressRange> erasedOutside;

    uint64_t first() const { return bankFirst(index); }
    uint64_t last() const { return bankLast(index); }
};

struct FlashPlan {
    std::vector<BankPlan> banks;  // the banks the image touches, ascending
    std::optional<uint64_t> modeMark;
    uint64_t pagesToSend = 0;
    uint64_t pagesSkipped = 0;
};

/// Throws a bad-input JobError when the mode mark at `mark` would fall on data of the image (a
/// byte other than 0xFF).
void checkModeMarkOnImage(const ExpectedFlash& image, uint64_t mark);

/// Plans writing `image` (whose expectation carries no mode mark: the mark is written after the
/// banks are proven). Throws a bad-input JobError when `modeMark` falls on data of the image.
FlashPlan planFlash(const ExpectedFlash& image, std::optional<uint64_t> modeMark);

/// The line that says what the bank loses: "bank 4: 0x0403E8-0x04FFFF erased, not in the
/// image"; empty when the image covers the whole bank.
TOLVAR_API std::string erasedOutsideText(const BankPlan& bank);

/// The 256 bytes to send for the page at `address`: the image, 0xFF where it gives no data.
void pageBytes(const ExpectedFlash& image, uint64_t address, uint8_t (&page)[kPageSize]);

}  // namespace Tolvar::job
