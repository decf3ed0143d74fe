#pragma once

#include <cstdint>
#include <exception>
#include <functional>

namespace Tolvar::platform {

/// A function that blocks the calling thread for the given number of milliseconds.
using SleepFunction = void (*)(uint32_t milliseconds);

/// The platform's own sleep.
SleepFunction systemSleep();

/// Every wait of the library goes through here.
void sleepMilliseconds(uint32_t milliseconds);

/// Replaces the sleep (tests install a fake clock); null puts the platform's own back.
void setSleepFunction(SleepFunction sleep);

/// What a wait throws when the stop request that StoppableWaits watches has come.
class WaitStopped : public std::exception {
public:
    const char* what() const noexcept override { return "a stop was requested during a wait"; }
};

/// While it lives, every wait of this thread looks at `stopRequested` before it sleeps and at
/// least every 100 ms while it sleeps, and ends by throwing WaitStopped once that answers true.
/// A sleep of up to 100 ms is asked of the sleep function as it stands, so a wait that is not
/// stopped sleeps exactly as it would without it. An empty `stopRequested` makes the waits of
/// its lifetime unstoppable again. Scopes nest; the innermost holds.
class StoppableWaits {
public:
    explicit StoppableWaits(std::function<bool()> stopRequested);
    ~StoppableWaits();
    StoppableWaits(const StoppableWaits&) = delete;
    StoppableWaits& operator=(const StoppableWaits&) = delete;

private:
    std::function<bool()> stopRequested_;
    StoppableWaits* outer_;
};

}  // namespace Tolvar::platform
