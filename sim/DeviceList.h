#pragma once

// The device records that RH_ListAllHubDev hands out, in the vendor library's 4136-byte
// layout.

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/SimConfig.h"

namespace RhSim {

/// A contiguous array of one record per hub, zeroed where the layout reserves bytes.
std::unique_ptr<uint8_t[]> buildDeviceList(const std::vector<const HubSettings*>& hubs);

}  // namespace RhSim
