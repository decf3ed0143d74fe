#include <cstring>
#include <string>

#include "conductor/ConductorState.h"
#include "conductor/ManagedConductor.h"
#include "diag/Trace.h"
#include "hublib/DeviceInfo.h"
#include "platform/Utf8.h"

namespace Tolvar {

using detail::state;
namespace record = hublib::device_info;

namespace {

/// One device record of the hub library's list, read at its documented byte offsets.
class DeviceRecord {
public:
    explicit DeviceRecord(const uint8_t* bytes) : bytes_(bytes) {}

    uint32_t dwInst() const { return u32(record::kInstOffset); }
    std::wstring hwID() const { return text(record::kHwIdOffset, record::kHwIdUnits); }
    std::wstring path() const { return text(record::kPathOffset, record::kPathUnits); }
    int32_t level() const { return static_cast<int32_t>(u32(record::kLevelOffset)); }
    int32_t devType() const { return static_cast<int32_t>(u32(record::kDevTypeOffset)); }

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

std::wstring wideNumber(uint64_t value) { return std::to_wstring(value); }
std::wstring wideNumber(int32_t value) { return std::to_wstring(value); }

}  // namespace

bool ManagedConductor::SearchDevice(std::span<std::wstring> hwID, std::span<uint32_t> hwInst,
                                    int32_t& devCount) {
    detail::ConductorState& s = state();
    if (!s.bound()) return false;

    s.dwHubCount = 0;
    s.dwDevInst = 0;
    void* list = nullptr;
    if (!s.fn.fn_RH_ListAllHubDev(&list, &s.dwHubCount)) {
        diag::console(" List All Device Fail");
        UnloadRTKLib();
        return false;
    }
    devCount = static_cast<int32_t>(s.dwHubCount);

    diag::consoleWide(L"Device count:" + wideNumber(uint64_t{s.dwHubCount}));
    const auto* bytes = static_cast<const uint8_t*>(list);
    for (uint32_t i = 0; i < s.dwHubCount && bytes; ++i) {
        DeviceRecord device(bytes + size_t{i} * record::kRecordSize);
        diag::consoleWide(L"Index:" + wideNumber(uint64_t{i}));
        diag::consoleWide(L"hwID:" + device.hwID());
        diag::consoleWide(L"Path:" + device.path());
        diag::consoleWide(L"Level:" + wideNumber(device.level()));
        diag::consoleWide(L"dwInst:" + wideNumber(uint64_t{device.dwInst()}));
        diag::consoleWide(L"DevType:" + wideNumber(device.devType()));
        if (device.devType() != record::kSelectableDevType) continue;

        if (i < hwID.size() && i < hwInst.size()) {
            hwID[i] = device.hwID();
            hwInst[i] = device.dwInst();
        } else {
            diag::trace("SearchDevice: hub " + std::to_string(i) +
                        " left out of the caller's arrays, which hold " +
                        std::to_string(hwID.size()) + " identifiers and " +
                        std::to_string(hwInst.size()) + " instances");
        }
        s.dwDevInst = device.dwInst();
    }
    diag::consoleWide(L"Get dwDevInst:" + wideNumber(uint64_t{s.dwDevInst}));

    diag::console("Free Device Memory");
    s.fn.fn_RH_FreeDevList(list);

    if (s.dwHubCount == 0) {
        diag::console("Error:Hub DevInst is 0");
        UnloadRTKLib();
        return false;
    }
    return true;
}

}  // namespace Tolvar
