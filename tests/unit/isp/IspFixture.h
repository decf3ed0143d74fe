#pragma once

// Shared by the flash-operation tests: a bound library with hub 1 open, and builders for the
// long, regular stretches of expected traffic that status polls produce.

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/ConductorFixture.h"
#include "tests/support/CaseNames.h"

namespace Tolvar::testing {

using Lines = std::vector<std::string>;

/// The lists one after another.
inline Lines concat(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

/// `count` further reads of a poll: each a sleep, then the read line.
inline Lines furtherReads(int count, uint32_t sleepMs, const std::string& readLine) {
    Lines lines;
    for (int i = 0; i < count; ++i) {
        lines.push_back("sleep " + std::to_string(sleepMs));
        lines.push_back(readLine);
    }
    return lines;
}

/// Trace lines `text` + n for n from `from` down to `to`.
inline Lines countdown(const std::string& text, int from, int to) {
    Lines lines;
    for (int n = from; n >= to; --n) lines.push_back(text + std::to_string(n));
    return lines;
}

/// A page whose bytes all differ from their neighbours, so order and offset show in a burst.
inline std::vector<uint8_t> patternBuffer(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    return bytes;
}

class IspTest : public ConductorTest {
protected:
    void SetUp() override {
        ConductorTest::SetUp();
        bindAndOpen();
    }

    /// Chooses the flash kind, forgetting the setter's own trace line.
    void useFlash(bool is4Byte) {
        conductor.SetIs4ByteFlash(is4Byte);
        clearRecord();
    }
};

}  // namespace Tolvar::testing
