/*
 * Sleeps in one piece or, while a stop request is in force on the thread, in slices with a look at
 * the request around each. The request is kept per thread, the replaceable sleep function per
 * process. StoppableWaits scopes link to the one outside them, so they must end in reverse order
 * on their own thread.
 */
#include "platform/Sleep.h"

#include <algorithm>
#include <atomic>

namespace Tolvar::platform {

namespace {

std::atomic<SleepFunction> replacedSleep{nullptr};

/// How long a stoppable wait sleeps at most before it looks at the stop request again.
constexpr uint32_t kStopLookMs = 100;

thread_local StoppableWaits* stoppable = nullptr;
thread_local const std::function<bool()>* stopRequest = nullptr;

void sleepOnce(uint32_t milliseconds) {
    SleepFunction sleep = replacedSleep.load();
    (sleep ? sleep : systemSleep())(milliseconds);
}

void stopIfRequested() {
    if (stopRequest && *stopRequest && (*stopRequest)()) throw WaitStopped();
}

}  // namespace

void sleepMilliseconds(uint32_t milliseconds) {
    if (!stopRequest || !*stopRequest) {
        sleepOnce(milliseconds);
        return;
    }
    stopIfRequested();
    // Runs at least once, so a wait of 0 still reaches the sleep function; 250 ms becomes 100, 100
    // and 50.
    do {
        const uint32_t slice = std::min(milliseconds, kStopLookMs);
        sleepOnce(slice);
        milliseconds -= slice;
        stopIfRequested();
    } while (milliseconds > 0);
}

void setSleepFunction(SleepFunction sleep) { replacedSleep = sleep; }

StoppableWaits::StoppableWaits(std::function<bool()> stopRequested)
    : stopRequested_(std::move(stopRequested)), outer_(stoppable) {
    stoppable = this;
    stopRequest = &stopRequested_;
}

StoppableWaits::~StoppableWaits() {
    stoppable = outer_;
    stopRequest = outer_ ? &outer_->stopRequested_ : nullptr;
}

}  // namespace Tolvar::platform
