#pragma once

// Whole jobs through the conductor: the hub chosen, taken for the job and opened, then the
// flash engine on its chip. What a C or Python host, the tool and a station call.

#include <cstdint>
#include <functional>
#include <memory>

#include "job/Engine.h"
#include "platform/CallingConvention.h"

namespace Tolvar {
class ManagedConductor;
}

namespace Tolvar::job {

struct JobOptions {
    /// Turns on the hub library's own log.
    bool hubLibraryLog = false;
    /// Checked register access for the engine (the conductor's own operations when false).
    bool checkedAccess = true;
};

/// The version of the libtolvar this process runs ("0.2.0"): the history records it beside
/// the tool's own, since a library swapped in after the tool was built shows only here.
TOLVAR_API const char* libraryVersion();

/// Flashes and proves `request.image` on the chip behind the hub `request.device`.
TOLVAR_API JobReport flash(const FlashRequest& request, const JobControl& control = {}, const JobOptions& options = {});
/// Proves that the chip behind the hub holds `request.image`.
TOLVAR_API JobReport verify(const FlashRequest& request, const JobControl& control = {}, const JobOptions& options = {});

struct ConductorPortOptions {
    uint32_t hubInstance = 0;  ///< for hubPresent(): opened again with OpenDevice
    int32_t speed = 0;         ///< I2C speed code, set again before each re-open
    bool checked = true;       ///< false: only the conductor's own operations (the seed path)
};

/// The chip behind the hub `options.hubInstance` as a chip port, for single requests (an
/// erase, a CRC, a reset) and for jobs on a hub the caller opened itself (OpenDevice returned
/// 0). The port outlives neither `conductor` nor the hub's opening. With `stopRequested`, for
/// single requests (a job watches its own stop request): once it answers true, a wait inside a
/// request ends that request as Stopped (a preparation as Interrupted), the chip left as the
/// wait found it; it is asked at least every 100 ms while a wait sleeps.
TOLVAR_API std::unique_ptr<ChipPort> makeConductorPort(ManagedConductor& conductor,
                                                       const ConductorPortOptions& options,
                                                       std::function<bool()> stopRequested = {});

}  // namespace Tolvar::job
