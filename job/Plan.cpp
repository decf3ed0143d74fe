/*
 * Turns the expected flash content into a plan of work per bank and supplies the bytes of each
 * page to send. planFlash rejects a clashing mode mark before it plans anything, then sorts the
 * pages of each touched bank into sent, skipped and untouched ones. The totals of the plan are
 * sums over its banks.
 */
#include "job/Plan.h"

#include <algorithm>
#include <cstring>

#include "job/JobError.h"
#include "job/Text.h"

namespace Tolvar::job {

void checkModeMarkOnImage(const ExpectedFlash& image, uint64_t mark) {
    // The mark takes two bytes, so the address after it must be free of image data as well.
    for (uint64_t at : {mark, mark + 1}) {
        if (image.imageHasData(at)) {
            throw badInput("the image has data at " + address(at) + ", where " +
                           Wording(Term::ModeMark, "the mode mark") + " " + hex(mark) +
                           " would go; choose an address the image leaves 0xFF");
        }
    }
}

FlashPlan planFlash(const ExpectedFlash& image, std::optional<uint64_t> modeMark) {
    if (modeMark) checkModeMarkOnImage(image, *modeMark);
    FlashPlan plan;
    plan.modeMark = modeMark;
    for (const uint32_t bank : image.banks()) {
        BankPlan b;
        b.index = bank;
        // The pages that hold some of the image's data; of them, those of 0xFF only are left to
        // the erase.
        for (uint64_t page = bankFirst(bank); page < bankLast(bank); page += kPageSize) {
            const uint64_t data = image.imageBytesIn(page, page + kPageSize - 1);
            // A page without image data counts as neither sent nor skipped.
            if (data == 0) continue;
            const auto bytes = image.imageBytes(page, kPageSize);
            if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t v) { return v == kErased; })) {
                ++b.pagesSkipped;
            } else {
                b.pages.push_back(page);
            }
            // Skipped pages add their bytes too, so this can exceed what is sent.
            b.imageBytes += data;
        }
        b.crc = image.bankCrc(bank);
        b.erasedOutside = image.outsideImage(bank);
        // The totals are taken before the move below, which leaves b without its pages.
        plan.pagesToSend += b.pages.size();
        plan.pagesSkipped += b.pagesSkipped;
        plan.banks.push_back(std::move(b));
    }
    return plan;
}

std::string erasedOutsideText(const BankPlan& bank) {
    // A bank between many pieces of an image lists a few; the report holds them all.
    constexpr size_t kShown = 4;
    if (bank.erasedOutside.empty()) return {};
    std::string ranges;
    for (size_t i = 0; i < bank.erasedOutside.size() && i < kShown; ++i) {
        if (i > 0) ranges += ", ";
        ranges += rangeText(bank.erasedOutside[i].first, bank.erasedOutside[i].last);
    }
    // With six ranges, four are listed and " and 2 more ranges" follows.
    if (bank.erasedOutside.size() > kShown) {
        ranges += " and " + std::to_string(bank.erasedOutside.size() - kShown) + " more ranges";
    }
    return "bank " + std::to_string(bank.index) + ": " + ranges + " erased, not in the image";
}

void pageBytes(const ExpectedFlash& image, uint64_t address, uint8_t (&page)[kPageSize]) {
    const auto bytes = image.imageBytes(address, kPageSize);
    std::memcpy(page, bytes.data(), bytes.size());
}

}  // namespace Tolvar::job
