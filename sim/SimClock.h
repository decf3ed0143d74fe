#pragma once

// Modelled time on the steady clock. Every modelled duration is given in milliseconds and
// multiplied by the time scale before it is slept or used as a deadline, so a scale of 0.001
// runs the world a thousand times faster and 0 runs it without waiting at all.

#include <chrono>

namespace RhSim {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

class SimClock {
public:
    void setScale(double scale) { scale_ = scale; }
    double scale() const { return scale_; }

    TimePoint now() const { return SteadyClock::now(); }

    /// The moment `modelledMs` after `from`, scaled.
    TimePoint after(TimePoint from, double modelledMs) const {
        return from + std::chrono::duration_cast<SteadyClock::duration>(
                          std::chrono::duration<double, std::milli>(modelledMs * scale_));
    }

    /// Blocks the calling thread for `modelledMs`, scaled.
    void pause(double modelledMs) const;

private:
    double scale_ = 1.0;
};

}  // namespace RhSim
