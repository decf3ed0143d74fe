#pragma once

// tolvar package create, keygen, sign and check: making, signing and checking firmware
// packages. None of them changes a device; create reads a PD firmware file's version through
// the hub library when it is not given.

#include "cli/Command.h"

namespace Tolvar::cli {

Command packageCreateCommand();
Command packageKeygenCommand();
Command packageSignCommand();
Command packageCheckCommand();

}  // namespace Tolvar::cli
