#include <cstring>
#include <string>

#include "conductor/ConductorState.h"
#include "conductor/ManagedConductor.h"
#include "diag/Trace.h"
#include "hublib/DeviceRecord.h"
#include "platform/Utf8.h"

namespace Tolvar {

using detail::state;
namespace record = hublib::device_info;
using hublib::DeviceRecord;

namespace {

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
