#include "sim/SimClock.h"

#include <thread>

namespace RhSim {

double SimClock::pause(double modelledMs) const {
    const double ms = modelledMs * scale_;
    if (ms <= 0) return 0;
    const TimePoint start = SteadyClock::now();
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
    const double slept = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
    return std::max(0.0, slept - ms);
}

}  // namespace RhSim
