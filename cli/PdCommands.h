#pragma once

// tolvar pd update and tolvar pd version: the firmware of the hub's PD device.

#include "cli/Command.h"

namespace Tolvar::cli {

Command pdUpdateCommand();
Command pdVersionCommand();

}  // namespace Tolvar::cli
