#pragma once

#include <cstdint>

namespace Tolvar::platform {

/// A function that blocks the calling thread for the given number of milliseconds.
using SleepFunction = void (*)(uint32_t milliseconds);

/// The platform's own sleep.
SleepFunction systemSleep();

/// Every wait of the library goes through here.
void sleepMilliseconds(uint32_t milliseconds);

/// Replaces the sleep (tests install a fake clock); null puts the platform's own back.
void setSleepFunction(SleepFunction sleep);

}  // namespace Tolvar::platform
