#pragma once

// What flash and verify share: the checked input (image, placement, chip settings) and the
// reading of the chip's CRC over a flash range.

#include <memory>
#include <optional>
#include <string>

#include "cli/BankProof.h"
#include "cli/Commands.h"
#include "cli/FlashLayout.h"

namespace Tolvar::cli {

struct ImageInput {
    std::string path;
    Geometry geometry;
    bool flashSizeGiven = false;
    ChipSettings chip;
    std::optional<uint32_t> device;
    uint64_t offset = 0;
    std::optional<uint64_t> modeMark;
    std::unique_ptr<ExpectedFlash> expected;
};

/// Checks every option and reads the image; `markInExpectation` puts the mode mark into what
/// the banks must hold (verify), rather than writing it after them (flash).
ImageInput readImageInput(const ImageOptions& options, const std::string& command,
                          bool markInExpectation);

/// ReadCRC over an inclusive range, with the address split as the conductor takes it.
CrcReader chipCrc(ManagedConductor& conductor);

/// "0x030000-0x03FFFF".
std::string rangeText(uint64_t first, uint64_t last);

/// The checks of a proof for the JSON document: all but the ranges that split pages and read
/// right, which splittingChecksPassed() counts.
nlohmann::json checksJson(const ProofResult& result);

}  // namespace Tolvar::cli
