#include "platform/Utf8.h"

#include <cstdint>

namespace Tolvar::platform {

namespace {

constexpr bool kWideIsUtf16 = sizeof(wchar_t) == 2;

bool isHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::string wideToUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = static_cast<uint32_t>(text[i]);
        if (kWideIsUtf16) cp &= 0xFFFF;
        if (kWideIsUtf16 && isHighSurrogate(cp) && i + 1 < text.size() &&
            isLowSurrogate(static_cast<uint32_t>(text[i + 1]) & 0xFFFF)) {
            uint32_t low = static_cast<uint32_t>(text[++i]) & 0xFFFF;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (isHighSurrogate(cp) || isLowSurrogate(cp) || cp > 0x10FFFF) {
            cp = '?';
        }
        appendUtf8(out, cp);
    }
    return out;
}

std::wstring wideFromUtf16(std::u16string_view units) {
    std::wstring out;
    out.reserve(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        uint32_t u = units[i];
        if (!kWideIsUtf16 && isHighSurrogate(u) && i + 1 < units.size() &&
            isLowSurrogate(units[i + 1])) {
            uint32_t low = units[++i];
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        }
        out += static_cast<wchar_t>(u);
    }
    return out;
}

}  // namespace Tolvar::platform
