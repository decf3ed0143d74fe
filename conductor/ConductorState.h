#pragma once

// The one process-wide record that every ManagedConductor method works on. Internal: the
// subsystems reach it through state(), never through globals of their own.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string>
#include <vector>

#include "conductor/HubAccess.h"
#include "hublib/HubFunctionTable.h"

namespace Tolvar::detail {

/// Owns the narrow texts made by one conversion of a host text; disposed of by the next.
struct ConversionContext {
    std::vector<std::unique_ptr<char[]>> texts;
};

struct ConductorState {
    void* hLib = nullptr;                ///< the bound hub library; null = Unbound
    BindFailure bindFailure = BindFailure::None;
    std::string missingExport;           ///< with BindFailure::MissingExport
    std::wstring hubLibraryFile;         ///< full path from SetHubLibraryPath; empty: the
                                         ///< bare name RhHubAPI.dll
    hublib::HubFunctionTable fn;         ///< valid only while hLib is non-null
    hublib::HubHandle pDev = nullptr;    ///< hub kept open by OpenDevice for register traffic
    bool pDevOpen = false;               ///< pDev came from an OpenDevice that returned 0
                                         ///< under the current binding
    uint32_t dwDevInst = 0;              ///< hub of the PD and reset-all operations
    uint32_t dwHubCount = 0;             ///< records in the last hub list

    int32_t ControlMethod = 0;           ///< chip variant 1 to 4; anything else: none
    bool Is4ByteFlash = false;
    int32_t speedType = 0;
    int32_t gpioIndex = -1;

    static constexpr int32_t RetryCount = 500;   ///< status-poll budget of one operation call
    static constexpr int32_t WaitTime = kStatusPollSleepMs;  ///< status-poll sleep, ms
    static constexpr int32_t WaitTime4Byte = 2;  ///< page-write poll sleep on 4-byte flash, ms

    /// The host's progress function. Written before RH_UpdateDev and read on whichever thread
    /// the hub library reports progress from, so it is atomic.
    std::atomic<hublib::ProgressFunction> pProgressCB{nullptr};
    std::unique_ptr<ConversionContext> context;

    /// Bound: the library is loaded, its table complete and the library initialised.
    bool bound() const { return hLib != nullptr; }
    /// A hub is open for register access under the current binding.
    bool hubOpen() const { return bound() && pDevOpen; }
};

/// The process-wide conductor state.
ConductorState& state();

/// Puts the state back to its values at process start, without touching any library. For
/// tests, which need a fresh state per case in one process.
void resetStateForTesting();

}  // namespace Tolvar::detail
