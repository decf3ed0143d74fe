#pragma once

// The UTF-8 that the fuzzers expect of a wide text, written out independently of the
// library's own encoder: one wchar_t at a time, a lone surrogate or a value beyond U+10FFFF
// becomes '?'.

#include <cstdint>
#include <string>

inline std::string expectedUtf8(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        auto cp = static_cast<uint32_t>(c);
        if (sizeof(wchar_t) == 2) cp &= 0xFFFF;
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = '?';
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}
