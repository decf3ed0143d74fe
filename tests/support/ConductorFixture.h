#pragma once

// The fixture of the unit tests: a fresh conductor state, the fake hub library and fake clock
// installed, and both diagnostic channels captured.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "conductor/ManagedConductor.h"
#include "tests/support/FakeHubLibrary.h"

namespace Tolvar::testing {

class ConductorTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    FakeHubLibrary& hub() { return fakeHub(); }

    /// Binds the fake library and opens hub 1, then forgets what that recorded.
    void bindAndOpen();

    /// Forgets every recorded event, trace and console line.
    void clearRecord();

    std::vector<std::string> traces() const;
    std::vector<std::string> consoleLines() const;

    ManagedConductor conductor;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> traces_;
    std::vector<std::string> console_;
};

/// Builds `_Device_Info` record arrays for the enumeration tests.
struct DeviceListBuilder {
    std::vector<uint8_t> bytes;
    uint32_t count = 0;

    /// Appends one record; `hwIdUnits` / `pathUnits` are written as UTF-16LE with a NUL after
    /// them when they are shorter than their field.
    DeviceListBuilder& add(uint32_t inst, const std::u16string& hwId, const std::u16string& path,
                           int32_t level, int32_t devType);
    void installInto(FakeHubLibrary& hub) const;
};

}  // namespace Tolvar::testing
