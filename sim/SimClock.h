#pragma once

// Modelled time on the steady clock. Every modelled duration is given in milliseconds and
// multiplied by the time scale before it is slept or used as a deadline, so a scale of 0.001
// runs the world a thousand times faster and 0 runs it without waiting at all.

#include <algorithm>
#include <chrono>

namespace RhSim {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

class SimClock {
public:
    void setScale(double scale) { scale_ = scale; }
    double scale() const { return scale_; }

    /// The modelled present: the steady clock plus the call time owed but not yet slept, so
    /// a deadline set during a call is judged against the time the host has really been
    /// charged, however the sleeps are batched. It never runs backwards, even when a sleep of
    /// the owed time returns early (timers coarser than the request do).
    TimePoint now() const { return std::max(SteadyClock::now() + owed_, paidUntil_); }

    /// Adds scaled time that the calls have cost but that has not been slept yet.
    void owe(double scaledMs) {
        owed_ += std::chrono::duration_cast<SteadyClock::duration>(
            std::chrono::duration<double, std::milli>(scaledMs));
    }

    /// The scaled time owed, in milliseconds.
    double owedMs() const { return std::chrono::duration<double, std::milli>(owed_).count(); }

    /// Turns the owed time into a floor of the modelled present; the caller is about to sleep it.
    void settle() {
        paidUntil_ = now();
        owed_ = SteadyClock::duration::zero();
    }

    /// The moment `modelledMs` after `from`, scaled.
    TimePoint after(TimePoint from, double modelledMs) const {
        return from + std::chrono::duration_cast<SteadyClock::duration>(
                          std::chrono::duration<double, std::milli>(modelledMs * scale_));
    }

    /// Blocks the calling thread for `modelledMs`, scaled, and never less. A sleep overruns its
    /// request (timer slack, wake-up), so it asks `earlyMs` (scaled) less and waits out the
    /// rest on the clock. Returns the scaled milliseconds by which the sleep itself overran; -1
    /// when the pause was too short to sleep at all.
    double pause(double modelledMs, double earlyMs = 0) const;

private:
    double scale_ = 1.0;
    SteadyClock::duration owed_{};
    TimePoint paidUntil_{};
};

}  // namespace RhSim
