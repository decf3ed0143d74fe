/*
 * Decides whether an image and a mode mark fit on the flash, and works out what each byte there
 * must be after the job. The two checks are plain arithmetic on a Geometry and throw a bad-input
 * Failure. ExpectedFlash does not repeat them, so placement has to be checked before one is built.
 * It layers three sources, the mark over the image over 0xFF, and byteAt, crc and bankAllZero must
 * all keep to that order or their answers would disagree.
 */
#include "cli/FlashLayout.h"

#include <algorithm>

#include "cli/Failure.h"
#include "cli/Numbers.h"
#include "isp/Crc8.h"

namespace Tolvar::cli {

namespace {

std::string flashName(const Geometry& geometry, bool flashSizeGiven) {
    if (flashSizeGiven) return "the " + byteSize(geometry.flashSize) + " flash (--flash-size)";
    return geometry.fourByte ? "the 4 GiB that 4-byte addresses reach"
                             : "the 16 MiB that 3-byte addresses reach";
}

}  // namespace

void checkPlacement(const std::string& imagePath, uint64_t imageSize, uint64_t offset,
                    const Geometry& geometry, bool flashSizeGiven) {
    if (offset % kBankSize != 0) {
        // The suggested address is the boundary below the one given: 0x12345 / 0x10000 is 1, so
        // the message offers 0x10000.
        throw badInput("--offset " + hex(offset) + " is not on a 64 KiB bank boundary; use a " +
                       "multiple of 0x10000, such as " + hex(offset / kBankSize * kBankSize));
    }
    if (offset >= geometry.flashSize) {
        throw badInput("--offset " + hex(offset) + " lies beyond " +
                       flashName(geometry, flashSizeGiven) + "; choose an offset inside the flash");
    }
    // The offset is known to be below flashSize here, so the subtraction cannot wrap. At offset
    // 0xFF0000 of a 16 MiB flash 0x10000 bytes are left: an image of 65536 bytes fits and one of
    // 65537 is refused.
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
    // Tests the second byte, so both must fit: with a 16 MiB limit, 0xFFFFFE is the highest mark
    // accepted.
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

ExpectedFlash::ExpectedFlash(std::vector<uint8_t> bytes, uint64_t offset, std::optional<uint64_t> mark)
    : bytes_(std::move(bytes)), offset_(offset), mark_(mark) {}

uint8_t ExpectedFlash::byteAt(uint64_t address) const {
    if (mark_ && address >= *mark_ && address < *mark_ + 2) return kModeMark[address - *mark_];
    if (address >= offset_ && address < imageEnd()) return bytes_[address - offset_];
    return kErased;
}

// The offset is subtracted unsigned and subspan checks nothing, so crc and bankAllZero first make
// sure the range lies in the image.
std::span<const uint8_t> ExpectedFlash::imageBytes(uint64_t address, uint64_t count) const {
    return std::span<const uint8_t>(bytes_).subspan(address - offset_, count);
}

bool ExpectedFlash::imageHasData(uint64_t address) const {
    return address >= offset_ && address < imageEnd() && bytes_[address - offset_] != kErased;
}

// Goes run by run, feeding each result in as the next seed. With an image of 0x180 bytes at
// 0x10000 and a mark at 0x10100, the range 0x10000 to 0x101FF splits into 0x100 image bytes, two
// mark bytes, 0x7E image bytes and 0x80 bytes of 0xFF.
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
        // Only edges beyond the current address count, so each run has at least one byte and the
        // loop moves on.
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

bool ExpectedFlash::bankAllZero(uint32_t bank) const {
    const uint64_t first = bankFirst(bank);
    if (first < offset_ || bankLast(bank) >= imageEnd()) return false;  // some bytes stay 0xFF
    // A mark at 0x0FFFF still reaches bank 1 with its second byte, hence the + 1. Neither mark
    // byte is zero, so any overlap settles the answer.
    if (mark_ && *mark_ + 1 >= first && *mark_ <= bankLast(bank)) return false;
    const auto bytes = imageBytes(first, kBankSize);
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace Tolvar::cli
