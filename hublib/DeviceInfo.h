#pragma once

// Layout of the device record `_Device_Info` that RH_ListAllHubDev returns in a contiguous
// array. The conductor reads it byte by byte at these offsets, so nothing depends on how a
// compiler would lay out a struct; the simulator writes it the same way.

#include <cstddef>
#include <cstdint>

namespace Tolvar::hublib::device_info {

inline constexpr size_t kRecordSize = 4136;

inline constexpr size_t kInstOffset = 0;        ///< uint32 device instance
inline constexpr size_t kHwIdOffset = 4;        ///< UTF-16LE text, NUL-terminated
inline constexpr size_t kHwIdUnits = 1024;      ///< code units of the hwID field
inline constexpr size_t kPathOffset = 2052;     ///< UTF-16LE text, NUL-terminated
inline constexpr size_t kPathUnits = 1034;      ///< code units up to the Level field
inline constexpr size_t kLevelOffset = 4120;    ///< int32
inline constexpr size_t kDevTypeOffset = 4128;  ///< int32 value of _DEV_TYPE

/// The device type that marks a hub the conductor may select.
inline constexpr int32_t kSelectableDevType = 2;

}  // namespace Tolvar::hublib::device_info
