#pragma once

// Where the chip variants part ways in sequences that are otherwise alike. Everything else they
// share is one piece of code: the enter-ISP sequence of RTK1, RTK3 and RTK4, the default values
// (RTK2 writes only their last seven), the indirect-register access and the flash
// status-register command. The conductor's own sequences and the engine's checked session both
// read this table, so the two cannot part ways on a variant.

#include <array>
#include <cstddef>
#include <cstdint>

#include "variants/ChipRegisters.h"
#include "variants/IndirectRegister.h"

namespace Tolvar::variants {

/// One Write Status Register command of the software write protection: the command byte, and
/// the register that takes the status byte with it.
struct StatusRegisterWrite {
    uint8_t command;
    uint8_t dataRegister;
};

/// The status-register writes of one variant, in the order they are sent.
struct StatusRegisterWrites {
    std::array<StatusRegisterWrite, 3> writes;
    size_t count;

    constexpr const StatusRegisterWrite* begin() const { return writes.data(); }
    constexpr const StatusRegisterWrite* end() const { return writes.data() + count; }
};

/// How a variant starts a flash command once it is set up on 0x60, 0x61 and its data register.
enum class CommandStart : uint8_t {
    Write,       ///< writes the start value 0x69 to 0x60
    SetBusyBit,  ///< sets bit 0 of what 0x60 reads
};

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

    /// The software write protection: its status-register writes on flash with 3-byte
    /// addresses. Every byte they carry is the same: all protection bits set, or none.
    StatusRegisterWrites statusWrites;
    /// On flash with 4-byte addresses the first status byte goes to this register instead.
    uint8_t firstStatusRegister4Byte;
    /// How each status-register write is started.
    CommandStart statusWriteStart;
    /// Whether each status-register write is waited for (bit 0 of 0x60 clearing) before the
    /// next is set up; a wait that times out ends the sequence.
    bool waitsForStatusWrite;
    /// Whether bit 5 of 0x77 is cleared before the status-register writes, on both kinds of
    /// flash (the 4-byte erase sets it again).
    bool clearsFourByteBit;

    /// The status-register writes in order on flash with 4-byte (`fourByte`) or 3-byte
    /// addresses.
    constexpr StatusRegisterWrites statusWritesFor(bool fourByte) const {
        StatusRegisterWrites writes = statusWrites;
        if (fourByte && writes.count > 0) writes.writes[0].dataRegister = firstStatusRegister4Byte;
        return writes;
    }
};

inline constexpr VariantTraits kRtk1{
    .edDefault = 0x88,
    .writeBackSelection = Reselection::LowByte,
    .protectionKeep = 0xF0,
    .clearBeforeEachProtectionRead = false,
    .statusWrites = {{{{kWriteStatusRegister1, kStartAddressHigh}}}, 1},
    .firstStatusRegister4Byte = kStartAddressHigh,
    .statusWriteStart = CommandStart::Write,
    .waitsForStatusWrite = true,
    .clearsFourByteBit = false,
};

/// RTK2 starts its status-register write from what 0x60 reads and does not wait for it.
inline constexpr VariantTraits kRtk2{
    .edDefault = 0x88,
    .writeBackSelection = Reselection::LowByte,
    .protectionKeep = 0xF0,
    .clearBeforeEachProtectionRead = false,
    .statusWrites = {{{{kWriteStatusRegister1, kStartAddressHigh}}}, 1},
    .firstStatusRegister4Byte = kStartAddressHigh,
    .statusWriteStart = CommandStart::SetBusyBit,
    .waitsForStatusWrite = false,
    .clearsFourByteBit = false,
};

inline constexpr VariantTraits kRtk3{
    .edDefault = 0x84,
    .writeBackSelection = Reselection::Full,
    .protectionKeep = 0xF8,
    .clearBeforeEachProtectionRead = true,
    .statusWrites = {{{{kWriteStatusRegister1, kStartAddressHigh},
                       {kWriteStatusRegister2, kStartAddressHigh},
                       {kWriteStatusRegister3, kStartAddressHigh}}},
                     3},
    .firstStatusRegister4Byte = kStartAddressHigh,
    .statusWriteStart = CommandStart::Write,
    .waitsForStatusWrite = true,
    .clearsFourByteBit = false,
};

/// RTK4's address width moves only the first status byte; the second and third always go to
/// 0x01.
inline constexpr VariantTraits kRtk4{
    .edDefault = 0x84,
    .writeBackSelection = Reselection::Full,
    .protectionKeep = 0xF0,
    .clearBeforeEachProtectionRead = true,
    .statusWrites = {{{{kWriteStatusRegister1, kStartAddressHigh},
                       {kWriteStatusRegister2, kStartAddressTop},
                       {kWriteStatusRegister3, kStartAddressTop}}},
                     3},
    .firstStatusRegister4Byte = kStartAddressTop,
    .statusWriteStart = CommandStart::Write,
    .waitsForStatusWrite = true,
    .clearsFourByteBit = true,
};

/// The traits of chip variant 1 to 4 (RTK1 to RTK4); null for any other number.
constexpr const VariantTraits* traitsOf(int32_t variant) {
    switch (variant) {
        case 1: return &kRtk1;
        case 2: return &kRtk2;
        case 3: return &kRtk3;
        case 4: return &kRtk4;
        default: return nullptr;
    }
}

}  // namespace Tolvar::variants
