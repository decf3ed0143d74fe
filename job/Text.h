#pragma once

// Numbers as the reports and messages of a job show them. Inline, so that the front ends word
// their own texts the same way without the library exporting them.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace Tolvar::job {

/// "0x" and at least `digits` uppercase hexadecimal digits: hex(0x3A, 2) is "0x3A".
inline std::string hex(uint64_t value, int digits = 0) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

/// A flash address: 6 hex digits, 8 when it needs them.
inline std::string address(uint64_t value) { return hex(value, value > 0xFFFFFF ? 8 : 6); }

/// An inclusive flash range: "0x030000-0x03FFFF".
inline std::string rangeText(uint64_t first, uint64_t last) { return address(first) + "-" + address(last); }

/// A byte count for people: "512 bytes", "320 KiB", "1.5 MiB".
inline std::string byteSize(uint64_t bytes) {
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
        return text;
    }
    const char* units[] = {"KiB", "MiB", "GiB"};
    double value = static_cast<double>(bytes) / 1024;
    int unit = 0;
    while (value >= 1024 && unit < 2) {
        value /= 1024;
        ++unit;
    }
    if (value == std::floor(value)) std::snprintf(text, sizeof text, "%.0f %s", value, units[unit]);
    else std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

}  // namespace Tolvar::job
