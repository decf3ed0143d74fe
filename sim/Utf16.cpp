/*
 * Converts between UTF-8 and UTF-16 one code point at a time. utf8ToUtf16 is strict and stops at
 * the first malformed sequence, while utf16ToUtf8 substitutes a replacement character and has no
 * failure result.
 */
#include "sim/Utf16.h"

#include <cstdint>

namespace RhSim {

namespace {

/// Length of the sequence that `lead` starts and the bits it carries; 0 for an invalid lead.
int sequenceLength(unsigned char lead, char32_t& bits) {
    if (lead < 0x80) { bits = lead; return 1; }
    if ((lead & 0xE0) == 0xC0) { bits = lead & 0x1F; return 2; }
    if ((lead & 0xF0) == 0xE0) { bits = lead & 0x0F; return 3; }
    if ((lead & 0xF8) == 0xF0) { bits = lead & 0x07; return 4; }
    // Reached by the continuation bytes 0x80 to 0xBF and by 0xF8 to 0xFF, which start no sequence.
    return 0;
}

}  // namespace

bool utf8ToUtf16(const std::string& utf8, std::u16string& out) {
    // The smallest code point for each sequence length, indexed by length: the bytes C0 80 decode
    // to 0, which is below 0x80 and therefore overlong.
    constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    out.clear();
    for (size_t i = 0; i < utf8.size();) {
        char32_t cp = 0;
        const int length = sequenceLength(static_cast<unsigned char>(utf8[i]), cp);
        if (length == 0 || i + length > utf8.size()) return false;
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(utf8[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
        if (cp < kMinimum[length] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            return false;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            // U+1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, give 0xD83D and its lower
            // ten, 0x200, give 0xDE00.
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += length;
    }
    return true;
}

std::string utf16ToUtf8(const std::u16string& utf16) {
    std::string out;
    for (size_t i = 0; i < utf16.size(); ++i) {
        char32_t cp = utf16[i];
        const bool high = cp >= 0xD800 && cp <= 0xDBFF;
        if (high && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
            // The ++i consumes the low half, which the loop would otherwise meet again as a lone
            // surrogate.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[++i] - 0xDC00);
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
            continue;
        }
        const int tail = cp < 0x800 ? 1 : cp < 0x10000 ? 2 : 3;
        constexpr unsigned char kLead[] = {0, 0xC0, 0xE0, 0xF0};
        // U+20AC has a tail of 2: the lead is 0xE0 | 2 = E2, followed by 82 and AC.
        out += static_cast<char>(kLead[tail] | (cp >> (6 * tail)));
        for (int k = tail - 1; k >= 0; --k) out += static_cast<char>(0x80 | ((cp >> (6 * k)) & 0x3F));
    }
    return out;
}

}  // namespace RhSim
