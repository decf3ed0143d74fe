#pragma once

// UTF-8 to UTF-16 for the texts of the device records, which the hub library hands out as
// UTF-16LE, and back for the texts rhhub-sim shows.

#include <string>

namespace RhSim {

/// Converts `utf8` into `out`; false when it is not valid UTF-8 (then `out` is unspecified).
bool utf8ToUtf16(const std::string& utf8, std::u16string& out);

/// Converts UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string utf16ToUtf8(const std::u16string& utf16);

}  // namespace RhSim
