#pragma once

// Shared by the flash-operation tests: a bound library with hub 1 open, the trace lines of a
// status poll and a page of distinct bytes.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/CaseNames.h"
#include "tests/support/ConductorFixture.h"
#include "tests/support/TrafficLines.h"

namespace Tolvar::testing {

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
