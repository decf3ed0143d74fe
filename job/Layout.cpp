#include "job/Layout.h"

#include <algorithm>

#include "job/JobError.h"
#include "job/Text.h"
#include "isp/Crc8.h"

namespace Tolvar::job {

namespace {

std::string flashName(const Geometry& geometry, bool flashSizeGiven) {
    if (flashSizeGiven) return "the " + byteSize(geometry.flashSize) + " flash (--flash-size)";
    return geometry.fourByte ? "the 4 GiB that 4-byte addresses reach"
                             : "the 16 MiB that 3-byte addresses reach";
}

}  // namespace

Geometry makeGeometry(bool fourByte, std::optional<uint64_t> flashSize, const std::string& sizeText) {
    Geometry geometry;
    geometry.fourByte = fourByte;
    const uint64_t space = Geometry::addressSpace(fourByte);
    if (!flashSize) {
        geometry.flashSize = space;
        return geometry;
    }
    const std::string typed = sizeText.empty() ? hex(*flashSize) : sizeText;
    if (*flashSize == 0 || *flashSize % kBankSize != 0) {
        throw badInput("--flash-size " + typed + " is not a whole number of 64 KiB banks; "
                       "give the size of the flash part, such as 1M or 0x100000");
    }
    if (*flashSize > space) {
        throw badInput("--flash-size " + typed + " is larger than the " +
                       (fourByte ? std::string("4 GiB that 4-byte") : std::string("16 MiB that 3-byte")) +
                       " addresses reach" + (fourByte ? "" : "; add --4byte"));
    }
    geometry.flashSize = *flashSize;
    return geometry;
}

void checkProtectionRegisters(int variant, std::optional<int32_t> pinShare, std::optional<int32_t> gpoValue) {
    const bool takesRegisters = variant == 2 || variant == 4;
    if (!takesRegisters) {
        if (pinShare || gpoValue) {
            throw badInput("--pin-share and --gpo-value apply to variants 2 and 4 only; variant " +
                           std::to_string(variant) + " releases its protection at fixed registers");
        }
        return;
    }
    if (!pinShare || !gpoValue) {
        throw badInput("variant " + std::to_string(variant) + " needs --pin-share and --gpo-value: " +
                       "the indirect register numbers of the board's pin-share and GPO value registers");
    }
    for (const auto& [name, value] : {std::pair{"--pin-share", *pinShare}, std::pair{"--gpo-value", *gpoValue}}) {
        if (value < 0 || value > 0xFFFF) {
            throw badInput(std::string(name) + " " + hex(static_cast<uint32_t>(value)) +
                           " is not an indirect register number; the most it takes is 0xFFFF");
        }
    }
}

void checkPlacement(const std::string& imagePath, uint64_t imageSize, uint64_t offset,
                    const Geometry& geometry, bool flashSizeGiven) {
    if (offset % kBankSize != 0) {
        throw badInput("--offset " + hex(offset) + " is not on a 64 KiB bank boundary; use a " +
                       "multiple of 0x10000, such as " + hex(offset / kBankSize * kBankSize));
    }
    if (offset >= geometry.flashSize) {
        throw badInput("--offset " + hex(offset) + " lies beyond " +
                       flashName(geometry, flashSizeGiven) + "; choose an offset inside the flash");
    }
    if (imageSize > geometry.flashSize - offset) {
        std::string hint = flashSizeGiven || geometry.fourByte
                               ? "use a smaller image or offset"
                               : "a larger flash needs --4byte and --flash-size";
        throw badInput("image '" + imagePath + "' (" + std::to_string(imageSize) + " bytes) at " +
                       address(offset) + " ends at " + address(offset + imageSize - 1) +
                       ", beyond " + flashName(geometry, flashSizeGiven) + "; " + hint);
    }
}

void checkModeMarkPlacement(uint64_t mark, const Geometry& geometry) {
    if (mark + 1 >= std::min(geometry.flashSize, kModeMarkReach)) {
        throw badInput("--mode-mark " + hex(mark) + " lies beyond " +
                       (geometry.flashSize <= kModeMarkReach
                            ? "the end of the flash"
                            : std::string("the first 16 MiB, the only place a mode mark can go")) +
                       "; choose an address inside it");
    }
    if (mark % kPageSize == kPageSize - 1) {
        throw badInput("--mode-mark " + hex(mark) + " is the last byte of a page, so its second " +
                       "byte would wrap to the start of the page; choose an address one lower");
    }
}

void checkReachWithoutPartSize(uint64_t last, bool flashSizeGiven, const std::string& what) {
    if (flashSizeGiven || last < kReachWithoutPartSize) return;
    throw badInput(what + " reaches " + address(last) + ", beyond the first 1 MiB, and the size of the " +
                   "part was not given: past the end of a smaller part the addresses wrap around onto its " +
                   "start; give the part's size with --flash-size");
}

ExpectedFlash::ExpectedFlash(std::vector<uint8_t> bytes, uint64_t offset, std::optional<uint64_t> mark)
    : bytes_(std::move(bytes)), offset_(offset), mark_(mark) {
    summarize();
}

void ExpectedFlash::summarize() {
    banks_.resize(lastBank() - firstBank() + 1);
    for (uint32_t bank = firstBank(); bank <= lastBank(); ++bank) {
        BankSummary& s = banks_[bank - firstBank()];
        s.crc = crc(bankFirst(bank), bankLast(bank));
        // Bytes past the image's end are 0xFF, and so is a bank's head before an offset (never:
        // the offset is bank aligned); only the image's own bytes can be 0x00.
        const uint64_t from = std::max(bankFirst(bank), offset_);
        const uint64_t to = std::min(bankLast(bank) + 1, imageEnd());
        const auto image = imageBytes(from, to - from);
        const auto nonZero = [](uint8_t b) { return b != 0; };
        if (to <= bankLast(bank)) {
            s.lastNonZero = bankLast(bank);
        } else if (auto it = std::find_if(image.rbegin(), image.rend(), nonZero); it != image.rend()) {
            s.lastNonZero = from + static_cast<uint64_t>(image.rend() - it) - 1;
        }
        if (auto it = std::find_if(image.begin(), image.end(), nonZero); it != image.end()) {
            s.firstNonZero = from + static_cast<uint64_t>(it - image.begin());
        } else if (to <= bankLast(bank)) {
            s.firstNonZero = to;  // the first 0xFF past the image's end
        }
        if (mark_ && *mark_ + 1 >= bankFirst(bank) && *mark_ <= bankLast(bank)) {
            // The mark's bytes are 0xAA 0x55: never zero.
            const uint64_t markFirst = std::max(*mark_, bankFirst(bank));
            const uint64_t markLast = std::min(*mark_ + 1, bankLast(bank));
            s.firstNonZero = s.firstNonZero ? std::min(*s.firstNonZero, markFirst) : markFirst;
            s.lastNonZero = s.lastNonZero ? std::max(*s.lastNonZero, markLast) : markLast;
        }
        if (s.firstNonZero) nonZeroBanks_.push_back(bank);
    }
}

std::optional<uint32_t> ExpectedFlash::nonZeroBankBelow(uint32_t bank) const {
    auto it = std::lower_bound(nonZeroBanks_.begin(), nonZeroBanks_.end(), bank);
    if (it == nonZeroBanks_.begin()) return std::nullopt;
    return *std::prev(it);
}

std::optional<uint32_t> ExpectedFlash::nonZeroBankAbove(uint32_t bank) const {
    auto it = std::upper_bound(nonZeroBanks_.begin(), nonZeroBanks_.end(), bank);
    if (it == nonZeroBanks_.end()) return std::nullopt;
    return *it;
}

uint8_t ExpectedFlash::byteAt(uint64_t address) const {
    if (mark_ && address >= *mark_ && address < *mark_ + 2) return kModeMark[address - *mark_];
    if (address >= offset_ && address < imageEnd()) return bytes_[address - offset_];
    return kErased;
}

std::span<const uint8_t> ExpectedFlash::imageBytes(uint64_t address, uint64_t count) const {
    return std::span<const uint8_t>(bytes_).subspan(address - offset_, count);
}

bool ExpectedFlash::imageHasData(uint64_t address) const {
    return address >= offset_ && address < imageEnd() && bytes_[address - offset_] != kErased;
}

uint8_t ExpectedFlash::crc(uint64_t first, uint64_t last, uint8_t crc) const {
    uint64_t at = first;
    while (at <= last) {
        if (mark_ && at >= *mark_ && at < *mark_ + 2) {
            crc = crc8Fill(kModeMark[at - *mark_], 1, crc);
            ++at;
            continue;
        }
        // The run up to the next place where the source of the bytes changes.
        uint64_t end = last + 1;
        for (uint64_t edge : {offset_, imageEnd()}) {
            if (edge > at) end = std::min(end, edge);
        }
        if (mark_ && *mark_ > at) end = std::min(end, *mark_);
        if (at >= offset_ && at < imageEnd()) crc = crc8(imageBytes(at, end - at), crc);
        else crc = crc8Fill(kErased, end - at, crc);
        at = end;
    }
    return crc;
}

}  // namespace Tolvar::job
