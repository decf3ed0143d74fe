#pragma once

// How a flash address is laid into the chip's address registers. A flash address arrives as
// three arguments: the first carries A23 to A16 (and, on 4-byte flash, A31 to A24 in its
// bits 15 to 8), the second A15 to A8, the third A7 to A0. Any other bits are ignored.

#include <cstdint>

#include "isp/AddressRegisters.h"
#include "isp/RegisterAccess.h"

namespace Tolvar::isp {

/// Writes one flash address into `group`: the top byte first and only on 4-byte flash, then
/// the three lower bytes.
inline void layAddress(RegisterSession& session, const AddressRegisters& group, bool is4Byte,
                       int32_t address1, int32_t address2, int32_t address3) {
    const auto bits = [](int32_t value, int shift) {
        return static_cast<uint8_t>((static_cast<uint32_t>(value) >> shift) & 0xFF);
    };
    if (is4Byte) session.write(group.top, bits(address1, 8));
    session.write(group.high, bits(address1, 0));
    session.write(group.mid, bits(address2, 0));
    session.write(group.low, bits(address3, 0));
}

}  // namespace Tolvar::isp
