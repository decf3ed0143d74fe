#pragma once

// Whole jobs through the conductor: the hub chosen, taken for the job and opened, then the
// flash engine on its chip. What a C or Python host, the tool and a station call.

#include "job/Engine.h"
#include "platform/CallingConvention.h"

namespace Tolvar::job {

struct JobOptions {
    /// Turns on the hub library's own log.
    bool hubLibraryLog = false;
    /// Checked register access for the engine (the conductor's own operations when false).
    bool checkedAccess = true;
};

/// Flashes and proves `request.image` on the chip behind the hub `request.device`.
TOLVAR_API FlashReport flash(const FlashRequest& request, const JobControl& control = {}, const JobOptions& options = {});
/// Proves that the chip behind the hub holds `request.image`.
TOLVAR_API FlashReport verify(const FlashRequest& request, const JobControl& control = {}, const JobOptions& options = {});

}  // namespace Tolvar::job
