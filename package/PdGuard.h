#pragma once

// Whether a PD firmware update goes ahead, from the version the device runs and the one the
// file carries: one rule for `tolvar pd update` and for the PD part of an install.

#include <cstdint>
#include <string>

namespace Tolvar::package {

enum class PdStep {
    Update,  // flash the file
    Skip,    // the device already runs the file's version: done, nothing to do (exit 0)
    Refuse,  // the file is older than what the device runs (exit 2)
};

struct PdDecision {
    PdStep step = PdStep::Update;
    /// One line for the person at the bench: why, and which flag changes it.
    std::string message;
};

/// The same version is skipped unless `allowReinstall`; an older one is refused unless
/// `allowOlder`; a newer one is updated.
PdDecision decidePdUpdate(uint16_t running, uint16_t offered, bool allowOlder, bool allowReinstall);

}  // namespace Tolvar::package
