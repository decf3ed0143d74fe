#pragma once

// tolvar history: the jobs recorded in the history, oldest first.

#include "cli/Command.h"

namespace Tolvar::cli {

Command historyCommand();

}  // namespace Tolvar::cli
