/*
 * Waits out a modelled pause with one shortened sleep, then yields until the deadline, so that it
 * never ends early.
 */
#include "sim/SimClock.h"

#include <thread>

namespace RhSim {

double SimClock::pause(double modelledMs, double earlyMs) const {
    using Ms = std::chrono::duration<double, std::milli>;
    const double ms = modelledMs * scale_;
    if (ms <= 0) return 0;
    const TimePoint start = SteadyClock::now();
    const TimePoint end = start + std::chrono::duration_cast<SteadyClock::duration>(Ms(ms));
    // A scaled pause of 5 ms with `earlyMs` 2 sleeps for 3 and yields through the rest.
    const double request = ms - earlyMs;
    double overran = -1;
    if (request > 0) {
        std::this_thread::sleep_for(Ms(request));
        overran = std::max(0.0, Ms(SteadyClock::now() - start).count() - request);
    }
    while (SteadyClock::now() < end) std::this_thread::yield();
    return overran;
}

}  // namespace RhSim
