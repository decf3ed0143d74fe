#include "sim/SimClock.h"

#include <thread>

namespace RhSim {

void SimClock::pause(double modelledMs) const {
    const double ms = modelledMs * scale_;
    if (ms > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
}

}  // namespace RhSim
