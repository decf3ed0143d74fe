#pragma once

// Numbers as people type them on a command line, and as the tool prints them back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Tolvar::cli {

/// Parses a decimal or 0x-hexadecimal unsigned number; a decimal one may end in K, M or G
/// (binary multiples: 64K is 65536). Nothing else is accepted: no sign, no blanks, no octal,
/// no overflow. Empty when the text is not such a number.
std::optional<uint64_t> parseNumber(std::string_view text);

/// "0x" and at least `digits` uppercase hexadecimal digits: hex(0x3A, 2) is "0x3A".
std::string hex(uint64_t value, int digits = 0);

/// A flash address as the tool shows it: 6 hex digits, 8 when it needs them.
std::string address(uint64_t value);

/// A byte count for people: "512 bytes", "320 KiB", "1.5 MiB".
std::string byteSize(uint64_t bytes);

/// A duration in seconds as m:ss (h:mm:ss past an hour).
std::string clock(double seconds);

}  // namespace Tolvar::cli
