#include <string>

#include "conductor/ConductorState.h"
#include "conductor/ManagedConductor.h"
#include "diag/Trace.h"
#include "pd/NarrowString.h"
#include "pd/PdDevice.h"
#include "platform/Sleep.h"

namespace Tolvar {

using detail::state;

namespace {

constexpr int32_t kUpdated = 0;
constexpr int32_t kHubNotOpened = 1;
constexpr int32_t kPdNotOpened = 2;
constexpr int32_t kUpdateFailed = 3;

/// The pause that ends every update, whatever its result.
constexpr uint32_t kAfterUpdateMs = 15000;

int32_t updateFirmware(hublib::PdHandle pd, const char* path, intptr_t ptr) {
    detail::ConductorState& s = state();
    // Read once, so the GPIO raised afterwards is the one lowered before, whatever the host
    // sets meanwhile. The trace texts name GPIO4 whatever the index.
    const int32_t gpio = s.gpioIndex;
    if (gpio >= 0) {
        diag::trace("Set GPIO4 to low");
        if (!s.fn.fn_RH_SetGPIO(pd, gpio, false, false)) {
            diag::trace("Failed to set gpio4 to low\n");
        }
    }

    s.pProgressCB = reinterpret_cast<hublib::ProgressFunction>(ptr);
    int32_t result = kUpdated;
    if (s.fn.fn_RH_UpdateDev(pd, path, GetUpdateProgress)) {
        diag::trace("Update PD Success.");
    } else {
        diag::trace("Update PD Fail.");
        result = kUpdateFailed;
    }

    if (gpio >= 0 && !s.fn.fn_RH_SetGPIO(pd, gpio, false, true)) {
        diag::trace("Failed to restore gpio\n");
    }
    return result;
}

}  // namespace

int32_t ManagedConductor::UpdatePD(const wchar_t* str, intptr_t ptr) {
    const char* path = pd::ToNarrowString(str);
    diag::trace("UpdatePD hub pid:" + std::to_string(state().dwDevInst));

    const pd::PdHandles device = pd::openPdDevice();
    int32_t result = kHubNotOpened;
    if (device.pd) {
        result = updateFirmware(device.pd, path, ptr);
    } else if (device.hub) {
        result = kPdNotOpened;
    }
    pd::closePdDevice(device);

    // Resets the chip behind the hub that OpenDevice left in pDev, not the one closed above;
    // without such a hub it makes no call.
    Reset();
    platform::sleepMilliseconds(kAfterUpdateMs);
    return result;
}

}  // namespace Tolvar

extern "C" void TOLVAR_CDECL GetUpdateProgress(int32_t nProgress) {
    const std::string percent = std::to_string(nProgress) + "%";
    Tolvar::diag::console("pro:" + percent);
    // One load: UpdatePD may store a new function between a test and the call.
    if (const auto host = Tolvar::detail::state().pProgressCB.load()) {
        Tolvar::diag::console("callback to .net:" + percent);
        host(nProgress);
    }
}
