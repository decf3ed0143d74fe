#pragma once

// Images for the tests of the plan and the proofs, and a flash that answers CRCs as the chip does.

#include <cstdint>
#include <vector>

#include "job/Layout.h"
#include "isp/Crc8.h"

namespace Tolvar::job::test {

/// `size` bytes of a deterministic mix that has no 0xFF page by accident.
inline std::vector<uint8_t> noise(size_t size, uint32_t seed = 1) {
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(seed >> 24);
    }
    return bytes;
}

/// Makes the CRC of the bank-sized run at `at` 0 by choosing its last byte.
inline void zeroCrcBank(std::vector<uint8_t>& bytes, size_t at) {
    bytes[at + kBankSize - 1] = crc8(std::span<const uint8_t>(bytes).subspan(at, kBankSize - 1));
}

/// A flash that computes the CRC-8 of any range of what it holds, as the chip does; or answers
/// 0 to everything, as a chip that times out does.
struct FakeFlash {
    explicit FakeFlash(size_t size) : bytes(size, kErased) {}
    void place(const std::vector<uint8_t>& image, uint64_t offset) {
        for (uint64_t b = offset / kBankSize; b <= (offset + image.size() - 1) / kBankSize; ++b) {
            std::fill_n(bytes.begin() + static_cast<long>(bankFirst(static_cast<uint32_t>(b))), kBankSize, kErased);
        }
        std::copy(image.begin(), image.end(), bytes.begin() + static_cast<long>(offset));
    }
    uint8_t crc(uint64_t first, uint64_t last) {
        ++reads;
        if (timesOut) return 0;
        return crc8(std::span<const uint8_t>(bytes).subspan(first, last - first + 1));
    }
    std::vector<uint8_t> bytes;
    bool timesOut = false;
    int reads = 0;
};

}  // namespace Tolvar::job::test
