#pragma once

// Numbers as people type them on a command line, and as the tool prints them back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "job/Text.h"

namespace Tolvar::cli {

/// Parses a decimal or 0x-hexadecimal unsigned number; a decimal one may end in K, M or G
/// (binary multiples: 64K is 65536). Nothing else is accepted: no sign, no blanks, no octal,
/// no overflow. Empty when the text is not such a number.
std::optional<uint64_t> parseNumber(std::string_view text);

// How the tool prints numbers back: as the reports of a job do.
using job::address;
using job::byteSize;
using job::hex;
using job::rangeText;

/// "1 bank", "3 banks": a count with its noun, made plural by an s.
std::string counted(uint64_t count, const std::string& noun);

/// A duration in seconds as m:ss (h:mm:ss past an hour).
std::string clock(double seconds);

}  // namespace Tolvar::cli
