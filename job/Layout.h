#pragma once

// What the flash must hold after a job: the image at its offset, 0xFF elsewhere in every bank
// the image touches, and, when it is part of the expectation, the two-byte mode mark.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "job/Image.h"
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
/// The same for an image that places its data itself: `segments` not empty, ascending and
/// apart, each within the flash.
TOLVAR_API void checkSegmentPlacement(const std::string& imagePath, const std::vector<ImageSegment>& segments,
                                      const Geometry& geometry, bool flashSizeGiven);
TOLVAR_API void checkModeMarkPlacement(uint64_t mark, const Geometry& geometry);
/// Refuses (bad input) a change of the flash that reaches `last` (an address) at or above
/// 1 MiB when the part's size was not given; `what` names the change for the message.
TOLVAR_API void checkReachWithoutPartSize(uint64_t last, bool flashSizeGiven, const std::string& what);

/// An inclusive range of flash addresses.
struct AddressRange {
    uint64_t first = 0;
    uint64_t last = 0;
    bool operator==(const AddressRange&) const = default;
};

/// What the flash must hold: the image's data where it places it, 0xFF elsewhere in every bank
/// it touches, and, when it is part of the expectation, the mode mark. The banks between the
/// image's segments that hold none of its data are not touched: what they hold is no part of
/// the expectation. Each touched bank's CRC and where its non-zero bytes lie are worked out
/// once, in one pass over the image, so that planning and proving stay linear in its size.
class ExpectedFlash {
public:
    /// `bytes` (not empty) placed at `offset` (bank aligned); `mark`, when given, is part of what
    /// the flash must hold.
    ExpectedFlash(std::span<const uint8_t> bytes, uint64_t offset, std::optional<uint64_t> mark);
    /// The data of `segments` (ascending, apart, none empty) at their addresses.
    ExpectedFlash(const std::vector<ImageSegment>& segments, std::optional<uint64_t> mark);

    /// The first byte of the image's data.
    uint64_t offset() const { return data_.front().first; }
    /// The bytes of data the image gives.
    uint64_t imageSize() const { return imageSize_; }
    /// One past the image's last byte of data.
    uint64_t imageEnd() const { return data_.back().last + 1; }
    /// Where the image gives data, ascending.
    const std::vector<AddressRange>& dataRanges() const { return data_; }
    /// How many bytes of the inclusive range [first, last] the image gives.
    uint64_t imageBytesIn(uint64_t first, uint64_t last) const;
    /// The parts of the touched bank that the image gives nothing for: the job leaves them erased.
    std::vector<AddressRange> outsideImage(uint32_t bank) const;

    uint32_t firstBank() const { return banks_.front(); }
    uint32_t lastBank() const { return banks_.back(); }
    /// The touched banks, ascending.
    const std::vector<uint32_t>& banks() const { return banks_; }
    bool touches(uint32_t bank) const { return run(bank) != nullptr; }
    /// The runs of consecutive touched banks, each as its first and last bank.
    std::vector<std::pair<uint32_t, uint32_t>> touchedRuns() const;
    /// The first (last) bank of the run of touched banks that holds the touched `bank`.
    uint32_t runFirst(uint32_t bank) const { return run(bank)->first; }
    uint32_t runLast(uint32_t bank) const { return run(bank)->last; }
    const std::optional<uint64_t>& mark() const { return mark_; }

    /// The byte the flash must hold at `address`, in a touched bank.
    uint8_t byteAt(uint64_t address) const;
    /// What the flash must hold, without the mark, at [address, address + count), which lies in
    /// one run of touched banks: the image's data, and 0xFF where it gives none.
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
    /// Consecutive touched banks and what they must hold, 0xFF where the image gives nothing.
    struct Run {
        uint32_t first = 0;
        uint32_t last = 0;
        std::vector<uint8_t> bytes;
        uint64_t start() const { return uint64_t{first} * kBankSize; }
        uint64_t end() const { return (uint64_t{last} + 1) * kBankSize; }
    };
    /// The position in runs_ of the run that holds `bank`; runs_.size() for none.
    size_t runIndex(uint32_t bank) const;
    const Run* run(uint32_t bank) const;
    const Run* runAt(uint64_t address) const { return run(static_cast<uint32_t>(address / kBankSize)); }
    const BankSummary& summary(uint32_t bank) const;
    /// Lays out the runs of the banks that `data_` touches.
    void layOut();
    void place(uint64_t address, std::span<const uint8_t> bytes);
    void summarize();

    std::vector<AddressRange> data_;
    uint64_t imageSize_ = 0;
    std::optional<uint64_t> mark_;
    std::vector<Run> runs_;
    std::vector<uint32_t> banks_;          // touched, ascending
    std::vector<BankSummary> summaries_;   // one per touched bank, in the order of banks_
    std::vector<uint32_t> nonZeroBanks_;   // touched banks with a non-zero byte, ascending
};

inline uint64_t bankFirst(uint32_t bank) { return uint64_t{bank} * kBankSize; }
inline uint64_t bankLast(uint32_t bank) { return bankFirst(bank) + kBankSize - 1; }

}  // namespace Tolvar::job
