#pragma once

// Reading one record of the device list that RH_ListAllHubDev returns, field by field at the
// record's documented byte offsets.

#include <cstddef>
#include <cstdint>
#include <string>

#include "hublib/DeviceInfo.h"
#include "platform/Utf8.h"

namespace Tolvar::hublib {

/// One device record of the hub library's list, read at its documented byte offsets.
class DeviceRecord {
public:
    explicit DeviceRecord(const uint8_t* bytes) : bytes_(bytes) {}

    uint32_t dwInst() const { return u32(device_info::kInstOffset); }
    std::wstring hwID() const { return text(device_info::kHwIdOffset, device_info::kHwIdUnits); }
    std::wstring path() const { return text(device_info::kPathOffset, device_info::kPathUnits); }
    int32_t level() const { return static_cast<int32_t>(u32(device_info::kLevelOffset)); }
    int32_t devType() const { return static_cast<int32_t>(u32(device_info::kDevTypeOffset)); }

private:
    uint32_t u32(size_t offset) const {
        const uint8_t* b = bytes_ + offset;
        return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    }

    // A UTF-16LE text up to its first NUL, never past the end of its field.
    std::wstring text(size_t offset, size_t maxUnits) const {
        std::u16string units;
        for (size_t i = 0; i < maxUnits; ++i) {
            const uint8_t* b = bytes_ + offset + 2 * i;
            char16_t unit = static_cast<char16_t>(b[0] | b[1] << 8);
            if (unit == 0) break;
            units += unit;
        }
        return platform::wideFromUtf16(units);
    }

    const uint8_t* bytes_;
};

}  // namespace Tolvar::hublib
