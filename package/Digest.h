#pragma once

// SHA-256 through libgcrypt, and the hexadecimal text the manifest and the key files use.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Tolvar::package {

using Sha256 = std::array<uint8_t, 32>;

/// Starts libgcrypt once per process; every function here and in Signing.h calls it.
void initCrypto();

Sha256 sha256(std::span<const uint8_t> bytes);
/// Fills `bytes` from libgcrypt's strong random source.
void randomBytes(std::span<uint8_t> bytes);
/// Lowercase hexadecimal digits of `bytes`.
std::string hexText(std::span<const uint8_t> bytes);
/// The bytes that `text` spells in hexadecimal digits (either case), when it spells exactly
/// `size` of them.
std::optional<std::vector<uint8_t>> parseHex(std::string_view text, size_t size);

}  // namespace Tolvar::package
