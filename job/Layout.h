#pragma once

// What the flash must hold after a job: the image at its offset, 0xFF elsewhere in every bank
// the image touches, and, when it is part of the expectation, the two-byte mode mark.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/CallingConvention.h"

namespace Tolvar::job {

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

/// Without the part's size a job may change only the first 1 MiB: beyond it, an address past
/// the end of a smaller part wraps around onto its start, and nothing on the chip tells how
/// large the part is.
inline constexpr uint64_t kReachWithoutPartSize = 1ull << 20;

/// The geometry of a part: `flashSize` when given (a whole number of banks within what the
/// addresses reach), else all that the addresses reach. `sizeText` is how the size was typed,
/// for messages. Throws a bad-input JobError.
TOLVAR_API Geometry makeGeometry(bool fourByte, std::optional<uint64_t> flashSize, const std::string& sizeText = {});

/// Variants 2 and 4 take the indirect register numbers of the write-protect pin from the caller
/// (`pinShare`, `gpoValue`: both required, each at most 0xFFFF); variants 1 and 3 release their
/// protection at fixed registers and refuse them. Throws a bad-input JobError.
TOLVAR_API void checkProtectionRegisters(int variant, std::optional<int32_t> pinShare, std::optional<int32_t> gpoValue);

/// Checks the placement of an image of `imageSize` bytes, and of the mode mark, against the
/// flash, before anything is read or touched. Throws a bad-input JobError that says what to change.
/// `flashSizeGiven` tells whether the flash size came from the user or is the address space.
TOLVAR_API void checkPlacement(const std::string& imagePath, uint64_t imageSize, uint64_t offset,
                    const Geometry& geometry, bool flashSizeGiven);
TOLVAR_API void checkModeMarkPlacement(uint64_t mark, const Geometry& geometry);
/// Refuses (bad input) a change of the flash that reaches `last` (an address) at or above
/// 1 MiB when the part's size was not given; `what` names the change for the message.
TOLVAR_API void checkReachWithoutPartSize(uint64_t last, bool flashSizeGiven, const std::string& what);

/// What the flash must hold: the image at its offset, 0xFF elsewhere in every bank it touches,
/// and, when it is part of the expectation, the mode mark. Each touched bank's CRC and where its
/// non-zero bytes lie are worked out once, in one pass over the image, so that planning and
/// proving stay linear in the image's size.
class ExpectedFlash {
public:
    /// `bytes` (not empty) placed at `offset` (bank aligned); `mark`, when given, is part of what
    /// the flash must hold.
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
    /// The CRC-8 of the whole touched bank.
    uint8_t bankCrc(uint32_t bank) const { return summary(bank).crc; }
    /// Whether every byte of the touched bank must be 0x00.
    bool bankAllZero(uint32_t bank) const { return !summary(bank).firstNonZero; }
    /// The first and the last byte of the touched bank that must not be 0x00.
    std::optional<uint64_t> firstNonZero(uint32_t bank) const { return summary(bank).firstNonZero; }
    std::optional<uint64_t> lastNonZero(uint32_t bank) const { return summary(bank).lastNonZero; }
    /// The nearest touched bank below (above) `bank` that holds a non-zero byte.
    std::optional<uint32_t> nonZeroBankBelow(uint32_t bank) const;
    std::optional<uint32_t> nonZeroBankAbove(uint32_t bank) const;
    /// Whether the image has data (a byte other than 0xFF) at `address`.
    bool imageHasData(uint64_t address) const;

private:
    struct BankSummary {
        uint8_t crc = 0;
        std::optional<uint64_t> firstNonZero;
        std::optional<uint64_t> lastNonZero;
    };
    const BankSummary& summary(uint32_t bank) const { return banks_[bank - firstBank()]; }
    void summarize();

    std::vector<uint8_t> bytes_;
    uint64_t offset_;
    std::optional<uint64_t> mark_;
    std::vector<BankSummary> banks_;       // one per touched bank
    std::vector<uint32_t> nonZeroBanks_;   // touched banks with a non-zero byte, ascending
};

inline uint64_t bankFirst(uint32_t bank) { return uint64_t{bank} * kBankSize; }
inline uint64_t bankLast(uint32_t bank) { return bankFirst(bank) + kBankSize - 1; }

}  // namespace Tolvar::job
