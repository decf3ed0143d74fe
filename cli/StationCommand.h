#pragma once

// tolvar station: flash every board a production line plugs in.

#include "cli/Command.h"

namespace Tolvar::cli {

Command stationCommand();

}  // namespace Tolvar::cli
