#pragma once

// The CRC-8 that the chip computes over a flash range: polynomial 0x07 (x^8 + x^2 + x + 1),
// initial value 0, no reflection, no final XOR. A bank erased to 0xFF gives 0xDE. The host
// side (the tool) and the simulated chip compute the same value with this header.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace Tolvar {

namespace crc8_detail {

constexpr std::array<uint8_t, 256> makeTable() {
    std::array<uint8_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint8_t crc = static_cast<uint8_t>(i);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
        }
        table[i] = crc;
    }
    return table;
}

inline constexpr std::array<uint8_t, 256> kTable = makeTable();

}  // namespace crc8_detail

/// Continues a CRC-8 over `bytes`, starting from `crc` (0 for a new computation).
constexpr uint8_t crc8(std::span<const uint8_t> bytes, uint8_t crc = 0) {
    for (uint8_t b : bytes) crc = crc8_detail::kTable[crc ^ b];
    return crc;
}

/// Continues a CRC-8 over `count` bytes that all hold `value` (an erased range: 0xFF).
constexpr uint8_t crc8Fill(uint8_t value, size_t count, uint8_t crc = 0) {
    for (size_t i = 0; i < count; ++i) crc = crc8_detail::kTable[crc ^ value];
    return crc;
}

/// The CRC of a fully erased 64 KiB bank.
inline constexpr uint8_t kErasedBankCrc = 0xDE;

}  // namespace Tolvar
