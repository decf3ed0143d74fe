#include "platform/Sleep.h"

#include <atomic>

namespace Tolvar::platform {

namespace {

std::atomic<SleepFunction> replacedSleep{nullptr};

}  // namespace

void sleepMilliseconds(uint32_t milliseconds) {
    SleepFunction sleep = replacedSleep.load();
    (sleep ? sleep : systemSleep())(milliseconds);
}

void setSleepFunction(SleepFunction sleep) { replacedSleep = sleep; }

}  // namespace Tolvar::platform
