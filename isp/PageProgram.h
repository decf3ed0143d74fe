#pragma once

// The program frame shared by the page write and the mode mark: Page Program command and byte
// count, start address, wait until the chip takes data, one burst of the bytes, start, wait
// until programmed.

#include <cstdint>
#include <span>

namespace Tolvar::isp {

/// Where and what to program. `payload` holds 1 to 256 bytes.
struct ProgramRequest {
    int32_t address1;   ///< A23 to A16; on 4-byte flash also A31 to A24 in bits 15 to 8
    int32_t address2;   ///< A15 to A8
    int32_t address3;   ///< A7 to A0
    std::span<const uint8_t> payload;
};

/// Programs `request` on the open hub; false when either status poll runs out of the call's
/// budget. Reads Is4ByteFlash once, before the first access, for the layout and page sleep.
bool programPage(const ProgramRequest& request);

}  // namespace Tolvar::isp
