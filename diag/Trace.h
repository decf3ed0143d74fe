#pragma once

// The writers that every subsystem uses for its messages; the only code that prints.

#include <cstdint>
#include <string>
#include <string_view>

namespace Tolvar::diag {

/// One debug-trace line.
void trace(std::string_view line);

/// One narrow console line.
void console(std::string_view line);

/// One wide console line, written as UTF-8.
void consoleWide(std::wstring_view line);

/// "{0}" of a boolean: "True" or "False".
inline const char* boolText(bool value) { return value ? "True" : "False"; }

/// "{0:X}": upper-case hexadecimal without leading zeros ("5", "A7", "0").
std::string hexUpper(uint32_t value);

}  // namespace Tolvar::diag
