/*
 * Surrounds each unit test with a reset conductor state and a fake hub, and keeps what both
 * diagnostic channels print. The sinks append to two vectors under one mutex, and tests read
 * copies taken under the same lock. The list builder lays out raw device records byte by byte and
 * hands them to the fake hub.
 */
#include "tests/support/ConductorFixture.h"

#include "conductor/ConductorState.h"
#include "hublib/DeviceInfo.h"

namespace Tolvar::testing {

void ConductorTest::SetUp() {
    detail::resetStateForTesting();
    installFakeHub();
    SetDebugTraceSink([this](std::string_view line) {
        std::lock_guard lock(mutex_);
        traces_.emplace_back(line);
    });
    SetConsoleSink([this](std::string_view line) {
        std::lock_guard lock(mutex_);
        console_.emplace_back(line);
    });
}

// The sinks go first because they capture this fixture and must not outlive it.
void ConductorTest::TearDown() {
    SetDebugTraceSink({});
    SetConsoleSink({});
    uninstallFakeHub();
    detail::resetStateForTesting();
}

// A failed ASSERT leaves only this function, not the test that called it.
void ConductorTest::bindAndOpen() {
    ASSERT_TRUE(conductor.LoadRTKLib(false));
    ASSERT_EQ(conductor.OpenDevice(1), 0);
    clearRecord();
}

void ConductorTest::clearRecord() {
    hub().clearRecord();
    std::lock_guard lock(mutex_);
    traces_.clear();
    console_.clear();
}

std::vector<std::string> ConductorTest::traces() const {
    std::lock_guard lock(mutex_);
    return traces_;
}

std::vector<std::string> ConductorTest::consoleLines() const {
    std::lock_guard lock(mutex_);
    return console_;
}

namespace {

// Lowest byte first: 0x12345678 is stored as 78 56 34 12.
void putU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Text longer than the field is cut at maxUnits and then has no NUL; shorter text is ended by the
// zeros already in the record.
void putText(std::vector<uint8_t>& bytes, size_t offset, size_t maxUnits,
             const std::u16string& text) {
    for (size_t i = 0; i < text.size() && i < maxUnits; ++i) {
        bytes[offset + 2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
        bytes[offset + 2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
}

}  // namespace

DeviceListBuilder& DeviceListBuilder::add(uint32_t inst, const std::u16string& hwId,
                                          const std::u16string& path, int32_t level,
                                          int32_t devType) {
    namespace record = hublib::device_info;
    // The new record starts where the old bytes end, so the third one begins at twice kRecordSize.
    const size_t base = bytes.size();
    bytes.resize(base + record::kRecordSize, 0);
    std::vector<uint8_t> one(record::kRecordSize, 0);
    putU32(one, record::kInstOffset, inst);
    putText(one, record::kHwIdOffset, record::kHwIdUnits, hwId);
    putText(one, record::kPathOffset, record::kPathUnits, path);
    // The cast keeps the bit pattern, so a level of -1 becomes four FF bytes.
    putU32(one, record::kLevelOffset, static_cast<uint32_t>(level));
    putU32(one, record::kDevTypeOffset, static_cast<uint32_t>(devType));
    std::copy(one.begin(), one.end(), bytes.begin() + static_cast<std::ptrdiff_t>(base));
    ++count;
    return *this;
}

void DeviceListBuilder::installInto(FakeHubLibrary& hub) const {
    hub.listBytes = bytes;
    hub.listCount = count;
}

}  // namespace Tolvar::testing
