/*
 * Reads the hub library's device list into hubs of its own and picks the hub for later operations.
 * HubList pairs each successful listing with one free, and SearchDevice prints the hubs, fills the
 * caller's arrays and stores the chosen instance in the shared state.
 */
#include <cstring>
#include <string>

#include "conductor/ConductorState.h"
#include "conductor/HubAccess.h"
#include "conductor/ManagedConductor.h"
#include "diag/Trace.h"
#include "hublib/DeviceRecord.h"

namespace Tolvar {

using detail::state;
namespace record = hublib::device_info;
using hublib::DeviceRecord;

namespace {

// With these two overloads a uint32_t argument would be ambiguous, so callers widen it to uint64_t
// first.
std::wstring wideNumber(uint64_t value) { return std::to_wstring(value); }
std::wstring wideNumber(int32_t value) { return std::to_wstring(value); }

}  // namespace

// Needs a bound library: the table entry is called without a check, which SearchDevice makes
// beforehand.
HubList::HubList() {
    detail::ConductorState& s = state();
    library_ = s.hLib;
    listed_ = s.fn.fn_RH_ListAllHubDev(&list_, &count_);
    if (!listed_) return;
    // The list is read here, once: nothing of it is touched after RH_FreeDevList.
    const auto* bytes = static_cast<const uint8_t*>(list_);
    for (uint32_t i = 0; i < count_ && bytes; ++i) {
        const DeviceRecord device(bytes + size_t{i} * record::kRecordSize);
        hubs_.push_back({device.dwInst(), device.hwID(), device.path(), device.level(), device.devType()});
    }
}

HubList::~HubList() { free(); }

void HubList::free() {
    if (!listed_ || freed_) return;
    // Set before the binding check, so the destructor does nothing after an explicit free().
    freed_ = true;
    // A list outlives neither the binding that handed it out nor the library's entry points.
    if (state().hLib != library_) return;
    state().fn.fn_RH_FreeDevList(list_);
}

bool ManagedConductor::SearchDevice(std::span<std::wstring> hwID, std::span<uint32_t> hwInst,
                                    int32_t& devCount) {
    detail::ConductorState& s = state();
    if (!s.bound()) return false;

    // Cleared first, so a failed search leaves no hub of an earlier one selected.
    s.dwHubCount = 0;
    s.dwDevInst = 0;
    HubList list;
    if (!list.listed()) {
        diag::console(" List All Device Fail");
        UnloadRTKLib();
        return false;
    }
    s.dwHubCount = list.count();
    devCount = static_cast<int32_t>(s.dwHubCount);

    diag::consoleWide(L"Device count:" + wideNumber(uint64_t{s.dwHubCount}));
    const std::vector<ListedHub>& hubs = list.hubs();
    for (size_t i = 0; i < hubs.size(); ++i) {
        const ListedHub& hub = hubs[i];
        diag::consoleWide(L"Index:" + wideNumber(uint64_t{i}));
        diag::consoleWide(L"hwID:" + hub.hwID);
        diag::consoleWide(L"Path:" + hub.path);
        diag::consoleWide(L"Level:" + wideNumber(hub.level));
        diag::consoleWide(L"dwInst:" + wideNumber(uint64_t{hub.dwInst}));
        diag::consoleWide(L"DevType:" + wideNumber(hub.devType));
        if (!hub.selectable()) continue;

        // The index is the position in the whole list, so skipped hubs leave gaps: if only records
        // 0 and 2 are selectable, slot 1 keeps what the caller put there.
        if (i < hwID.size() && i < hwInst.size()) {
            hwID[i] = hub.hwID;
            hwInst[i] = hub.dwInst;
        } else {
            diag::trace("SearchDevice: hub " + std::to_string(i) +
                        " left out of the caller's arrays, which hold " +
                        std::to_string(hwID.size()) + " identifiers and " +
                        std::to_string(hwInst.size()) + " instances");
        }
        // The last selectable hub wins, even one that did not fit the arrays.
        s.dwDevInst = hub.dwInst;
    }
    diag::consoleWide(L"Get dwDevInst:" + wideNumber(uint64_t{s.dwDevInst}));

    diag::console("Free Device Memory");
    // Must come before UnloadRTKLib below: once the binding is gone, free() no longer hands the
    // list back.
    list.free();

    // This tests the record count, not the selection: a list without a selectable hub still
    // returns true, with dwDevInst 0.
    if (s.dwHubCount == 0) {
        diag::console("Error:Hub DevInst is 0");
        UnloadRTKLib();
        return false;
    }
    return true;
}

}  // namespace Tolvar
