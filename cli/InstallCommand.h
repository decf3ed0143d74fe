#pragma once

// tolvar install: the whole update a package describes, on the hub it is for.

#include "cli/Command.h"

namespace Tolvar::cli {

Command installCommand();

}  // namespace Tolvar::cli
