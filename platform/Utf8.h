#pragma once

#include <string>
#include <string_view>

namespace Tolvar::platform {

/// UTF-8 form of a wide text (UTF-16 where wchar_t has 16 bits, UTF-32 where it has 32). A lone
/// surrogate or a value that is no Unicode scalar becomes '?'.
std::string wideToUtf8(std::wstring_view text);

/// Wide text from UTF-16 code units; surrogate pairs are combined where wchar_t has 32 bits.
std::wstring wideFromUtf16(std::u16string_view units);

}  // namespace Tolvar::platform
