#pragma once

// Shared by the tests of the chip port: a bound fake hub library with hub 1 open, a chip that
// reads its set-up registers back and answers 0x6F with ISP mode on and ready (0x90), and a
// port over it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "job/ConductorPort.h"
#include "tests/support/CaseNames.h"
#include "tests/support/ConductorFixture.h"
#include "tests/support/TrafficLines.h"

namespace Tolvar::testing {

/// `count` pages of distinct bytes, so each burst shows which page it carried.
inline std::vector<uint8_t> pages(size_t count) {
    std::vector<uint8_t> bytes(count * 256);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 256);
    return bytes;
}

/// 0x6F as the chip shows it: ISP mode on, ready for data, nothing running.
inline constexpr uint8_t kIdle = 0x90;
/// 0x6F while a page programs.
inline constexpr uint8_t kProgramming = 0xA0;
/// 0x6F while a CRC runs.
inline constexpr uint8_t kCrcRunning = 0x94;

class PortTest : public ConductorTest {
protected:
    void SetUp() override {
        ConductorTest::SetUp();
        bindAndOpen();
        hub().echoWrites = true;
        hub().script(0x6F, {kIdle});
        hub().script(0x60, {0x00});
        hub().script(0x75, {0xDE});
    }

    /// A port over hub 1, prepared for `setup`, with what that recorded forgotten.
    job::ConductorPort& preparedPort(job::ChipSetup setup = {1, false, 0, 0, false},
                                     bool checked = true) {
        port_ = std::make_unique<job::ConductorPort>(
            conductor, job::ConductorPortOptions{1, 0, checked});
        const job::PrepareResult prepared = port_->prepare(setup);
        EXPECT_TRUE(prepared.ok()) << prepared.message.plain();
        clearRecord();
        return *port_;
    }

    job::ConductorPort& port() { return *port_; }

    /// The milliseconds of every sleep recorded.
    uint64_t sleptMs() const {
        uint64_t total = 0;
        for (const std::string& e : fakeHub().events) {
            if (e.rfind("sleep ", 0) == 0) total += std::stoull(e.substr(6));
        }
        return total;
    }

    std::unique_ptr<job::ConductorPort> port_;
};

}  // namespace Tolvar::testing
