#pragma once

// The handles that the PD operations open for themselves on the selected hub (dwDevInst) and
// close again within the same call. The hub held in pDev is never touched here.

#include "hublib/HubLibrary.h"

namespace Tolvar::pd {

struct PdHandles {
    hublib::HubHandle hub = nullptr;  ///< null: the hub did not open
    hublib::PdHandle pd = nullptr;    ///< null: the PD device did not open (or was not tried)
};

/// Opens the hub named by dwDevInst, then its PD device, and traces the one that did not open.
/// With the hub library unbound nothing is called and the hub counts as not opened.
PdHandles openPdDevice();

/// Closes the PD device, then the hub, each only if it was opened.
void closePdDevice(const PdHandles& handles);

}  // namespace Tolvar::pd
