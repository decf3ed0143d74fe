// Win32 sleep. Only Win32-specific code belongs here.

#include "platform/Sleep.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace Tolvar::platform {

namespace {

void sleepFor(uint32_t milliseconds) { ::Sleep(milliseconds); }

}  // namespace

SleepFunction systemSleep() { return sleepFor; }

}  // namespace Tolvar::platform
