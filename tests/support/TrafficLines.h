#pragma once

// The expected traffic of an operation, as the lines the fake hub library records ("W 6D 02",
// "R 6F -> 10", "B 70 len=256", "sleep 50"). A line that is the same in every case is written
// as it reads, so the expectation never depends on code that could format it wrongly; the
// builders below make only the lines that take a register or value from a test's table, and
// the long, regular stretches that status polls produce.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/FakeHubLibrary.h"

namespace Tolvar::testing {

using Lines = std::vector<std::string>;

/// The lists one after another.
inline Lines concat(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

/// A write of one byte.
inline std::string W(unsigned reg, unsigned value) {
    return "W " + hexByte(reg) + " " + hexByte(value);
}

/// A read that answered `value`, or one that failed when `value` is empty.
inline std::string R(unsigned reg, std::optional<uint8_t> value) {
    return "R " + hexByte(reg) + " -> " + (value ? hexByte(*value) : std::string("fail"));
}

/// A sleep of `ms` milliseconds.
inline std::string Sleep(unsigned ms) { return "sleep " + std::to_string(ms); }

/// The access of `line` ("W 64 05", "B 70 len=256"), failed.
inline std::string failed(const std::string& line) { return line + " -> fail"; }

/// `count` further reads of a poll: each a sleep of `sleepMs`, then `readLine`.
inline Lines furtherReads(int count, unsigned sleepMs, const std::string& readLine) {
    Lines lines;
    for (int i = 0; i < count; ++i) {
        lines.push_back(Sleep(sleepMs));
        lines.push_back(readLine);
    }
    return lines;
}

}  // namespace Tolvar::testing
