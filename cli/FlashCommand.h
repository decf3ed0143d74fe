#pragma once

// tolvar flash and tolvar verify: whole jobs of the flash engine on the chip behind a hub.

#include "cli/Command.h"

namespace Tolvar::cli {

Command flashCommand();
Command verifyCommand();

}  // namespace Tolvar::cli
