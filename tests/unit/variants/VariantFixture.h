#pragma once

// Shared by the chip-variant tests: a bound library with hub 1 open, and builders for the
// expected traffic lines.

#include <cstdint>
#include <vector>

#include "tests/support/CaseNames.h"
#include "tests/support/ConductorFixture.h"
#include "tests/support/TrafficLines.h"

namespace Tolvar::testing {

/// `count` copies of `value`, then `last`.
inline std::vector<uint8_t> runThen(uint8_t value, int count, uint8_t last) {
    std::vector<uint8_t> values(static_cast<size_t>(count), value);
    values.push_back(last);
    return values;
}

/// The reads of one status poll of a variant: the first at once, each further one after the
/// fixed 100 ms.
inline Lines pollReads(uint8_t reg, const std::vector<uint8_t>& reads) {
    Lines lines;
    for (size_t i = 0; i < reads.size(); ++i) {
        if (i > 0) lines.push_back(Sleep(100));
        lines.push_back(R(reg, reads[i]));
    }
    return lines;
}

/// The twenty default writes of RTK1, RTK3 and RTK4, with their value of 0xED.
inline Lines fullDefaults(uint8_t edDefault) {
    return {W(0xF4, 0x9F), W(0xF5, 0x06), W(0xF4, 0xA0), W(0xF5, 0x74), W(0x1B, 0x02),
            W(0x1C, 0x30), W(0x1D, 0x1C), W(0x1E, 0x02), W(0x1F, 0x00), W(0x20, 0x1C),
            W(0x2C, 0x02), W(0x2D, 0x00), W(0x2E, 0x1C), W(0x62, 0x06), W(0x63, 0x50),
            W(0x6A, 0x03), W(0x6B, 0x0B), W(0x6C, 0x00), W(0xED, edDefault), W(0xEE, 0x04)};
}

class VariantTest : public ConductorTest {
protected:
    void SetUp() override {
        ConductorTest::SetUp();
        bindAndOpen();
    }

    /// Forgets what was recorded and what the registers answered last, so a second run of
    /// the same script sees the same chip.
    void restartChip() {
        clearRecord();
        hub().scripts.clear();
        hub().lastRead.clear();
        hub().failingReads.clear();
    }
};

}  // namespace Tolvar::testing
