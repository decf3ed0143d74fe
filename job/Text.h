#pragma once

// Numbers as the reports and messages of a job show them.

#include <cstdint>
#include <string>

#include "platform/CallingConvention.h"

namespace Tolvar::job {

/// "0x" and at least `digits` uppercase hexadecimal digits: hex(0x3A, 2) is "0x3A".
TOLVAR_API std::string hex(uint64_t value, int digits = 0);

/// A flash address: 6 hex digits, 8 when it needs them.
TOLVAR_API std::string address(uint64_t value);

/// An inclusive flash range: "0x030000-0x03FFFF".
TOLVAR_API std::string rangeText(uint64_t first, uint64_t last);

/// A byte count for people: "512 bytes", "320 KiB", "1.5 MiB".
TOLVAR_API std::string byteSize(uint64_t bytes);

}  // namespace Tolvar::job
