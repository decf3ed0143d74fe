#pragma once

// The chip's indirect registers: a space of registers with 16-bit numbers, reached through the
// ISP registers 0xF4 and 0xF5. Selecting H:L takes three writes (0x9F to 0xF4, H to 0xF5, L to
// 0xF4); after them 0xF5 reads and writes the selected register.

#include <cstdint>

namespace Tolvar::isp {
class RegisterSession;
}

namespace Tolvar::variants {

inline constexpr uint8_t kIndirectSelect = 0xF4;
inline constexpr uint8_t kIndirectData = 0xF5;
/// Written to the select register first: the next write to the data register is a high byte.
inline constexpr uint8_t kIndirectHighNext = 0x9F;

struct IndirectRegister {
    uint8_t high;
    uint8_t low;

    /// The register numbered by bits 15..8 and 7..0 of `number`; higher bits do not count, and
    /// a negative number gives its two's-complement bits (-1 is 0xFF:0xFF).
    static constexpr IndirectRegister fromNumber(int32_t number) {
        const auto bits = static_cast<uint32_t>(number);
        return {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
    }
};

/// How a sequence selects an indirect register again between reading and writing it back.
enum class Reselection {
    LowByte,  ///< only L to 0xF4: the high byte is still in place
    Full,     ///< all three selection writes again
};

/// The three selection writes.
void select(isp::RegisterSession& session, IndirectRegister reg);

/// The selection writes made again before a write-back.
void selectAgain(isp::RegisterSession& session, IndirectRegister reg, Reselection how);

/// Selects `reg` and sets it to `value`.
void writeIndirect(isp::RegisterSession& session, IndirectRegister reg, uint8_t value);

}  // namespace Tolvar::variants
