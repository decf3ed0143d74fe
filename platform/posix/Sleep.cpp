/*
 * Supplies a sleep that blocks the calling thread for at least the milliseconds it is given.
 */
#include "platform/Sleep.h"

#include <chrono>
#include <thread>

namespace Tolvar::platform {

namespace {

void sleepFor(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace

SleepFunction systemSleep() { return sleepFor; }

}  // namespace Tolvar::platform
