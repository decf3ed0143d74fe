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
        if (i > 0) lines.push_back("sleep 100");
        lines.push_back(R(reg, reads[i]));
    }
    return lines;
}

/// The twenty default writes of RTK1, RTK3 and RTK4, with their value of 0xED.
inline Lines fullDefaults(uint8_t edDefault) {
    return {"W F4 9F", "W F5 06", "W F4 A0", "W F5 74", "W 1B 02", "W 1C 30", "W 1D 1C",
            "W 1E 02", "W 1F 00", "W 20 1C", "W 2C 02", "W 2D 00", "W 2E 1C", "W 62 06",
            "W 63 50", "W 6A 03", "W 6B 0B", "W 6C 00", W(0xED, edDefault), "W EE 04"};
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
