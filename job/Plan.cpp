#include "job/Plan.h"

#include <algorithm>
#include <cstring>

#include "job/JobError.h"
#include "job/Text.h"

namespace Tolvar::job {

void checkModeMarkOnImage(const ExpectedFlash& image, uint64_t mark) {
    for (uint64_t at : {mark, mark + 1}) {
        if (image.imageHasData(at)) {
            throw badInput("the image has data at " + address(at) + ", where --mode-mark " + hex(mark) +
                           " would go; choose an address the image leaves 0xFF");
        }
    }
}

FlashPlan planFlash(const ExpectedFlash& image, std::optional<uint64_t> modeMark) {
    if (modeMark) checkModeMarkOnImage(image, *modeMark);
    FlashPlan plan;
    plan.modeMark = modeMark;
    for (uint32_t bank = image.firstBank(); bank <= image.lastBank(); ++bank) {
        BankPlan b;
        b.index = bank;
        const uint64_t end = std::min(bankLast(bank) + 1, image.imageEnd());
        for (uint64_t page = std::max(bankFirst(bank), image.offset()); page < end; page += kPageSize) {
            const auto bytes = image.imageBytes(page, std::min(kPageSize, end - page));
            if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t v) { return v == kErased; })) {
                ++b.pagesSkipped;
            } else {
                b.pages.push_back(page);
            }
            b.imageBytes += bytes.size();
        }
        b.crc = image.bankCrc(bank);
        plan.pagesToSend += b.pages.size();
        plan.pagesSkipped += b.pagesSkipped;
        plan.banks.push_back(std::move(b));
    }
    return plan;
}

void pageBytes(const ExpectedFlash& image, uint64_t address, uint8_t (&page)[kPageSize]) {
    const uint64_t count = std::min(kPageSize, image.imageEnd() - address);
    const auto bytes = image.imageBytes(address, count);
    std::memcpy(page, bytes.data(), bytes.size());
    std::memset(page + bytes.size(), kErased, kPageSize - bytes.size());
}

}  // namespace Tolvar::job
