#include "platform/Utf8.h"

#include <cstdint>

namespace Tolvar::platform {

namespace {

constexpr bool kWideIsUtf16 = sizeof(wchar_t) == 2;
constexpr uint32_t kInvalid = 0xFFFFFFFF;

bool isHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

/// The code point that starts at text[i], moving i past it; kInvalid for a lone surrogate or a
/// value that is no Unicode scalar.
uint32_t nextCodePoint(std::wstring_view text, size_t& i) {
    uint32_t cp = static_cast<uint32_t>(text[i++]);
    if (kWideIsUtf16) cp &= 0xFFFF;
    if (kWideIsUtf16 && isHighSurrogate(cp) && i < text.size() &&
        isLowSurrogate(static_cast<uint32_t>(text[i]) & 0xFFFF)) {
        const uint32_t low = static_cast<uint32_t>(text[i++]) & 0xFFFF;
        return 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (isHighSurrogate(cp) || isLowSurrogate(cp) || cp > 0x10FFFF) return kInvalid;
    return cp;
}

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

void appendWide(std::wstring& out, uint32_t cp) {
    if (kWideIsUtf16 && cp >= 0x10000) {
        out += static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
        out += static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
        out += static_cast<wchar_t>(cp);
    }
}

/// The code point of the well-formed UTF-8 sequence that starts at text[i], moving i past it;
/// kInvalid for any other byte sequence. The second byte's range excludes overlong forms,
/// encoded surrogates and values beyond U+10FFFF.
uint32_t nextUtf8(std::string_view text, size_t& i) {
    const auto byte = [&](size_t at) { return static_cast<uint8_t>(text[at]); };
    const uint8_t lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    size_t length = 0;
    uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
    uint32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return kInvalid;
    }
    if (text.size() - i < length) return kInvalid;
    for (size_t k = 1; k < length; ++k) {
        const uint8_t b = byte(i + k);
        if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return kInvalid;
        cp = (cp << 6) | (b & 0x3F);
    }
    i += length;
    return cp;
}

/// The UTF-8 of `text`; a unit without a UTF-8 form becomes '?' when `replace`, else the text is
/// refused.
std::optional<std::string> encodeUtf8(std::wstring_view text, bool replace) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const uint32_t cp = nextCodePoint(text, i);
        if (cp == kInvalid && !replace) return std::nullopt;
        appendUtf8(out, cp == kInvalid ? '?' : cp);
    }
    return out;
}

}  // namespace

std::string wideToUtf8(std::wstring_view text) { return *encodeUtf8(text, true); }

std::optional<std::string> strictUtf8(std::wstring_view text) { return encodeUtf8(text, false); }

std::optional<std::wstring> strictWide(std::string_view utf8) {
    std::wstring out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        const uint32_t cp = nextUtf8(utf8, i);
        if (cp == kInvalid) return std::nullopt;
        appendWide(out, cp);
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
