#pragma once

// The station's metrics in Prometheus' text exposition format (version 0.0.4), for /metrics: the
// jobs by outcome, the time they took, the boards running and waiting, the slots, the package,
// the build, and how the history reaches the line's database.

#include <cstdint>
#include <optional>
#include <string>

#include "station/Station.h"

namespace Tolvar::station {

/// What the metrics tell beside the station's own state.
struct MetricsContext {
    std::string station;  ///< the station's name
    std::string toolVersion;
    std::string libraryVersion;
    /// How the history reaches the line's database; none when it is not sent to one.
    struct HistoryDb {
        uint64_t sent = 0;    ///< records the database took from this station
        uint64_t pending = 0; ///< records it has not taken yet
        bool up = false;      ///< the last attempt reached it
    };
    std::optional<HistoryDb> historyDb;
};

/// The upper bounds of the buckets of the job time, in seconds.
inline constexpr double kJobSecondsBuckets[] = {5, 10, 20, 30, 45, 60, 90, 120, 180, 300, 600, 1200};

/// The exposition of `station` at `now`.
std::string metricsText(const Station& station, const MetricsContext& context, Clock::time_point now);

}  // namespace Tolvar::station
