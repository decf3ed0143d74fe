/*
 * Formats addresses, ranges and byte counts as the short texts that job messages show, each range
 * end going through the same address formatting as a lone address.
 */
#include "job/Text.h"

#include <cmath>
#include <cstdio>

namespace Tolvar::job {

std::string hex(uint64_t value, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

std::string address(uint64_t value) { return hex(value, value > 0xFFFFFF ? 8 : 6); }

std::string rangeText(uint64_t first, uint64_t last) { return address(first) + "-" + address(last); }

std::string byteSize(uint64_t bytes) {
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
        return text;
    }
    const char* units[] = {"KiB", "MiB", "GiB"};
    double value = static_cast<double>(bytes) / 1024;
    int unit = 0;
    // The loop ends at the last unit, so 2048 GiB stays "2048 GiB", while 1536 bytes never enter
    // it and read "1.5 KiB".
    while (value >= 1024 && unit < 2) {
        value /= 1024;
        ++unit;
    }
    if (value == std::floor(value)) std::snprintf(text, sizeof text, "%.0f %s", value, units[unit]);
    else std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

}  // namespace Tolvar::job
