/*
 * Reads typed numbers strictly, answering doubtful text with an empty optional instead of a guess,
 * and formats durations and plural counts for output. The functions share no state.
 */
#include "cli/Numbers.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace Tolvar::cli {

std::optional<uint64_t> parseNumber(std::string_view text) {
    unsigned base = 10;
    unsigned shift = 0;
    // A bare 0x is too short for this branch and is refused further down by the leading-zero rule.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (!text.empty()) {
        // Multiples only on decimal numbers: after hex digits a stray letter is more likely a typo.
        switch (text.back()) {
            case 'k': case 'K': shift = 10; break;
            case 'm': case 'M': shift = 20; break;
            case 'g': case 'G': shift = 30; break;
            default: break;
        }
        if (shift != 0) text.remove_suffix(1);
    }
    if (text.empty()) return std::nullopt;
    // A leading zero on a decimal number would read as octal in C; refuse the doubt.
    if (base == 10 && text.size() > 1 && text[0] == '0') return std::nullopt;

    uint64_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        // Tested before multiplying, so value never wraps: 18446744073709551615 passes because
        // 1844674407370955161 is exactly the bound for a final 5, while a final 6 lowers the bound
        // by one and is refused.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / base) return std::nullopt;
        value = value * base + digit;
    }
    // 17179869183G still fits; 17179869184G would lose its top bit in the shift.
    if (shift != 0 && value > (std::numeric_limits<uint64_t>::max() >> shift)) return std::nullopt;
    return value << shift;
}

std::string clock(double seconds) {
    // Written as a negation so that NaN, too, becomes 0.
    if (!(seconds >= 0)) seconds = 0;
    // Rounding comes before the choice of form, so 3599.6 gives 1:00:00 and not 60:00.
    const auto total = static_cast<unsigned long long>(std::llround(seconds));
    char text[32];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", total / 3600, total / 60 % 60,
                      total % 60);
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu", total / 60, total % 60);
    }
    return text;
}

std::string counted(uint64_t count, const std::string& noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

}  // namespace Tolvar::cli
