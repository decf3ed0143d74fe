#pragma once

// Conversions between wide text and UTF-8, the text of the library's messages and of the tool.
// Two kinds: the strict ones refuse a text that has no exact form on the other side, for texts
// that are handed on (paths, arguments, names kept in records), so that no file or program is
// ever named by a look-alike; the replacing one shows such a unit as '?', for the conductor's
// narrow texts and report lines, whose form is fixed.

#include <optional>
#include <string>
#include <string_view>

namespace Tolvar::platform {

/// UTF-8 form of a wide text (UTF-16 where wchar_t has 16 bits, UTF-32 where it has 32). A lone
/// surrogate or a value that is no Unicode scalar becomes '?'.
std::string wideToUtf8(std::wstring_view text);

/// UTF-8 form of a wide text; empty when the text holds a lone surrogate or a value that is no
/// Unicode scalar.
std::optional<std::string> strictUtf8(std::wstring_view text);

/// Wide form of UTF-8 text; empty when the bytes are not well-formed UTF-8: a cut or stray
/// sequence, an overlong form, an encoded surrogate or a value beyond U+10FFFF.
std::optional<std::wstring> strictWide(std::string_view utf8);

/// Wide text from UTF-16 code units; surrogate pairs are combined where wchar_t has 32 bits.
std::wstring wideFromUtf16(std::u16string_view units);

}  // namespace Tolvar::platform
