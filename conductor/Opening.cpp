/*
 * Opens a hub into the shared conductor state, repeating the open and the I2C set-up as one unit,
 * so pDevOpen turns true only after both succeed.
 */
#include "conductor/ConductorState.h"
#include "conductor/ManagedConductor.h"
#include "diag/Trace.h"
#include "platform/Sleep.h"

namespace Tolvar {

using detail::state;

namespace {

constexpr int kOpenAttempts = 3;
constexpr uint32_t kRetrySleepMs = 100;

}  // namespace

int32_t ManagedConductor::OpenDevice(uint32_t hwInst) {
    detail::ConductorState& s = state();
    if (!s.bound()) return 2;

    // Holds the outcome of the latest attempt: two failed opens and then a failed I2C set-up
    // return 1, after 300 ms of sleep in all.
    int32_t result = 2;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        s.pDevOpen = false;
        s.pDev = s.fn.fn_RH_OpenHub(hwInst);
        if (!s.pDev) {
            diag::trace("fn_RH_OpenHub fail.");
            result = 2;
            platform::sleepMilliseconds(kRetrySleepMs);
            continue;
        }
        // A clock change that fails does not end the attempt; the I2C set-up still follows.
        if (s.speedType > 0 && s.fn.fn_RH_ChangeMCUClk(1) == 0) {
            diag::trace("Hub enable overclocking Success");
        }
        const auto speed = static_cast<uint8_t>(s.speedType & 0xFF);
        if (s.fn.fn_RH_I2CConfig(s.pDev, hublib::kChipSlaveAddress, 1, speed) == 0) {
            s.pDevOpen = true;
            return 0;
        }
        result = 1;
        diag::trace("fn_RH_I2CConfig fail.");
        // The next attempt opens the hub anew, so this handle is closed first and not kept in
        // pDev.
        s.fn.fn_RH_CloseDev(s.pDev);
        s.pDev = nullptr;
        platform::sleepMilliseconds(kRetrySleepMs);
    }
    return result;
}

}  // namespace Tolvar
