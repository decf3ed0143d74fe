#pragma once

// What the flash must hold after a job: the image at its offset, 0xFF elsewhere in every bank
// the image touches, and, when it is part of the expectation, the two-byte mode mark.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Tolvar::cli {

inline constexpr uint64_t kBankSize = 0x10000;  // what BankErase erases
inline constexpr uint64_t kPageSize = 0x100;    // what WriteData programs
inline constexpr uint8_t kErased = 0xFF;
inline constexpr uint8_t kModeMark[2] = {0xAA, 0x55};
/// SwitchMode sends three address bytes (the fourth is 0 on 4-byte flash).
inline constexpr uint64_t kModeMarkReach = 1ull << 24;

/// The flash as the tool may address it.
struct Geometry {
    bool fourByte = false;
    uint64_t flashSize = 0;  // bytes; a whole number of banks within the address space

    /// What the address bytes reach: 16 MiB with 3 bytes; with 4, the 65,536 banks that
    /// BankErase can name.
    static uint64_t addressSpace(bool fourByte) { return fourByte ? 1ull << 32 : 1ull << 24; }
    uint64_t bankCount() const { return flashSize / kBankSize; }
};

/// Checks the placement of an image of `imageSize` bytes, and of the mode mark, against the
/// flash, before anything is read or touched. Throws a bad-input Failure that says what to change.
/// `flashSizeGiven` tells whether the flash size came from the user or is the address space.
void checkPlacement(const std::string& imagePath, uint64_t imageSize, uint64_t offset,
                    const Geometry& geometry, bool flashSizeGiven);
void checkModeMarkPlacement(uint64_t mark, const Geometry& geometry);

class ExpectedFlash {
public:
    /// `bytes` placed at `offset` (bank aligned); `mark`, when given, is part of what the flash
    /// must hold.
    ExpectedFlash(std::vector<uint8_t> bytes, uint64_t offset, std::optional<uint64_t> mark);

    uint64_t offset() const { return offset_; }
    uint64_t imageSize() const { return bytes_.size(); }
    uint64_t imageEnd() const { return offset_ + bytes_.size(); }
    uint32_t firstBank() const { return static_cast<uint32_t>(offset_ / kBankSize); }
    uint32_t lastBank() const { return static_cast<uint32_t>((imageEnd() - 1) / kBankSize); }
    bool touches(uint32_t bank) const { return bank >= firstBank() && bank <= lastBank(); }
    const std::optional<uint64_t>& mark() const { return mark_; }

    /// The byte the flash must hold at `address`, in a touched bank.
    uint8_t byteAt(uint64_t address) const;
    /// The image bytes at [address, address + count), which must lie inside the image.
    std::span<const uint8_t> imageBytes(uint64_t address, uint64_t count) const;
    /// The CRC-8 of what the flash must hold over the inclusive range [first, last], continued
    /// from `crc`; the range lies in touched banks.
    uint8_t crc(uint64_t first, uint64_t last, uint8_t crc = 0) const;
    /// Whether every byte of the bank must be 0x00.
    bool bankAllZero(uint32_t bank) const;
    /// Whether the image has data (a byte other than 0xFF) at `address`.
    bool imageHasData(uint64_t address) const;

private:
    std::vector<uint8_t> bytes_;
    uint64_t offset_;
    std::optional<uint64_t> mark_;
};

inline uint64_t bankFirst(uint32_t bank) { return uint64_t{bank} * kBankSize; }
inline uint64_t bankLast(uint32_t bank) { return bankFirst(bank) + kBankSize - 1; }

}  // namespace Tolvar::cli
