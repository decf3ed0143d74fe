#pragma once

// Where the chip variants part ways in sequences that are otherwise alike. Everything else they
// share is one piece of code: the enter-ISP sequence of RTK1, RTK3 and RTK4, the default values
// (RTK2 writes only their last seven), the indirect-register access and the flash
// status-register command.

#include <cstdint>

#include "variants/IndirectRegister.h"

namespace Tolvar::variants {

struct VariantTraits {
    /// The default of ISP register 0xED.
    uint8_t edDefault;
    /// How the hardware-protection release selects an indirect register again before it
    /// writes it back.
    Reselection writeBackSelection;
    /// The bits of a protection register that its release keeps as read; it sets the others
    /// anew. 0xF0 replaces the low four bits, 0xF8 the low three.
    uint8_t protectionKeep;
    /// The hardware-protection release reads each register into a cleared receiving byte;
    /// otherwise, as in every other sequence, the byte is cleared once per call.
    bool clearBeforeEachProtectionRead;
};

inline constexpr VariantTraits kRtk1{0x88, Reselection::LowByte, 0xF0, false};
inline constexpr VariantTraits kRtk2{0x88, Reselection::LowByte, 0xF0, false};
inline constexpr VariantTraits kRtk3{0x84, Reselection::Full, 0xF8, true};
inline constexpr VariantTraits kRtk4{0x84, Reselection::Full, 0xF0, true};

}  // namespace Tolvar::variants
