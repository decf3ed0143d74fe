#include <cstdint>
#include <string_view>
#include <vector>

#include "package/Package.h"

namespace Tolvar::package {

namespace {

/// The text as code points, so that '?' stands for one character and not one byte. A byte
/// that starts no valid UTF-8 sequence stands for itself, apart from every code point.
std::vector<char32_t> codePoints(std::string_view text) {
    std::vector<char32_t> points;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const size_t extra = lead < 0x80 ? 0 : (lead >> 5) == 6 ? 1 : (lead >> 4) == 14 ? 2 : (lead >> 3) == 30 ? 3 : 4;
        bool valid = extra < 4 && i + extra < text.size();
        char32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
        for (size_t k = 1; valid && k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        if (!valid) {
            points.push_back(0x110000 + lead);  // outside Unicode: equal to no character
            ++i;
            continue;
        }
        points.push_back(code);
        i += extra + 1;
    }
    return points;
}

/// Windows compares device identifiers by their upper-case form.
char32_t folded(char32_t c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

}  // namespace

bool matchesHardwareId(std::string_view pattern, std::string_view hwId) {
    const std::vector<char32_t> p = codePoints(pattern);
    const std::vector<char32_t> s = codePoints(hwId);
    // Greedy with one step back to the last '*': linear for the patterns people write.
    size_t pi = 0, si = 0;
    size_t star = p.size(), resume = 0;
    while (si < s.size()) {
        if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            resume = si;
        } else if (pi < p.size() && (p[pi] == '?' || folded(p[pi]) == folded(s[si]))) {
            ++pi;
            ++si;
        } else if (star != p.size()) {
            pi = star + 1;
            si = ++resume;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

bool Manifest::matches(std::string_view hwId) const {
    for (const std::string& pattern : match) {
        if (matchesHardwareId(pattern, hwId)) return true;
    }
    return false;
}

}  // namespace Tolvar::package
