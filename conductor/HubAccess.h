#pragma once

// What the layers above the conductor inside libtolvar (the flash engine) ask of it beyond the
// public class: whether the hub library is bound and why its last binding failed, and the hub
// list as records. Not part of the installed interface; the conductor state itself stays
// behind it.

#include <cstdint>
#include <string>
#include <vector>

#include "hublib/DeviceInfo.h"

namespace Tolvar {

/// Why the last LoadRTKLib left the hub library unbound.
enum class BindFailure : uint8_t {
    None,
    NotLoaded,      ///< the file was not found or the loader refused it
    MissingExport,  ///< an entry point is missing (missingExport names the first)
    LogRefused,     ///< RH_ConfigLog2 returned false
    InitFailed,     ///< RH_InitLib returned false
};

struct BindingReport {
    BindFailure failure = BindFailure::None;
    std::string missingExport;  ///< with BindFailure::MissingExport
    std::wstring file;          ///< the file named with SetHubLibraryPath; empty: RhHubAPI.dll
};

/// Whether the hub library is bound: loaded, its table complete and the library initialised.
bool hubLibraryBound();

/// How the last LoadRTKLib went, and which file it was to load.
BindingReport lastBinding();

/// The time the conductor's own sequences sleep before they read a status again, in
/// milliseconds.
inline constexpr uint32_t kStatusPollSleepMs = 50;

/// The device type of a hub that the conductor may select: the one the chip is reached through.
inline constexpr int32_t kSelectableDevType = hublib::device_info::kSelectableDevType;

/// One record of the hub library's device list, as it lists it.
struct ListedHub {
    uint32_t dwInst = 0;
    std::wstring hwID;
    std::wstring path;
    int32_t level = 0;
    int32_t devType = 0;

    bool selectable() const { return devType == kSelectableDevType; }
};

/// One listing of the hubs by the bound hub library: RH_ListAllHubDev when it is made, the
/// records read from the list at once; RH_FreeDevList exactly once for a listing that succeeded
/// (also an empty one), by free() or when it goes, and never for one that failed or once the
/// library that handed it out was released.
class HubList {
public:
    /// Lists the hubs; the hub library must be bound.
    HubList();
    ~HubList();
    HubList(const HubList&) = delete;
    HubList& operator=(const HubList&) = delete;

    /// Whether RH_ListAllHubDev returned true.
    bool listed() const { return listed_; }
    /// The number of records the hub library gave.
    uint32_t count() const { return count_; }
    /// The records, in list order (none when it handed out no list).
    const std::vector<ListedHub>& hubs() const { return hubs_; }
    /// Hands the list back to the hub library, once.
    void free();

private:
    void* library_ = nullptr;  ///< the binding that handed the list out
    void* list_ = nullptr;
    uint32_t count_ = 0;
    bool listed_ = false;
    bool freed_ = false;
    std::vector<ListedHub> hubs_;
};

}  // namespace Tolvar
