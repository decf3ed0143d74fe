// The device record's layout, pinned to the literal byte offsets the hub library's list uses:
// the library, the tests' record builder and the simulator all read the same constants, so a
// wrong constant would pass every other test.

#include <cstring>

#include <gtest/gtest.h>

#include "hublib/DeviceRecord.h"

namespace Tolvar::hublib {

namespace {

void put32(std::vector<uint8_t>& record, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) record[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

void putText(std::vector<uint8_t>& record, size_t at, const std::u16string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        record[at + 2 * i] = static_cast<uint8_t>(text[i]);
        record[at + 2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
}

}  // namespace

TEST(DeviceRecordLayout, fields_lie_at_the_offsets_of_the_hub_librarys_record) {
    static_assert(device_info::kRecordSize == 4136);
    std::vector<uint8_t> record(4136, 0);
    put32(record, 0, 0x01020304);
    putText(record, 4, u"USB\\VID_FFFF&PID_5411\\A");
    putText(record, 2052, u"\\\\?\\usb#a");
    put32(record, 4120, 3);
    put32(record, 4128, 2);
    const DeviceRecord device(record.data());
    EXPECT_EQ(device.dwInst(), 0x01020304u);
    EXPECT_EQ(device.hwID(), L"USB\\VID_FFFF&PID_5411\\A");
    EXPECT_EQ(device.path(), L"\\\\?\\usb#a");
    EXPECT_EQ(device.level(), 3);
    EXPECT_EQ(device.devType(), 2);

    // A text that fills its whole field ends at the field's end, not in the next one.
    std::vector<uint8_t> full(4136, 0);
    putText(full, 4, std::u16string(1024, u'x'));
    putText(full, 2052, u"P");
    EXPECT_EQ(DeviceRecord(full.data()).hwID(), std::wstring(1024, L'x'));
}

}  // namespace Tolvar::hublib
