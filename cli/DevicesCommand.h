#pragma once

// tolvar devices: the hubs the hub library sees.

#include "cli/Command.h"

namespace Tolvar::cli {

Command devicesCommand();

}  // namespace Tolvar::cli
