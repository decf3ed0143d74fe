#pragma once

// tolvar crc, erase and reset: single requests to the chip.

#include "cli/Command.h"

namespace Tolvar::cli {

Command crcCommand();
Command eraseCommand();
Command resetCommand();

}  // namespace Tolvar::cli
