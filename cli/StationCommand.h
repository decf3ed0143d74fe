#pragma once

// tolvar station: flash every board a production line plugs in.

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/Console.h"

namespace Tolvar::cli {

struct StationOptions {
    std::string package;
    std::string slots = "8";
    std::vector<std::string> match;
    std::string count;
    std::string idleExit;
    std::string pollMs = "500";
    std::string report;
    std::vector<std::string> trust;
    bool allowUnsigned = false;
    bool allowOlder = false;
    bool allowReinstall = false;
    std::string web;           // [ADDR:]PORT; empty: no dashboard
    bool webAllowRemote = false;
    std::string metrics;       // [ADDR:]PORT of a listener for /metrics alone; empty: none
    bool metricsAllowRemote = false;

    /// Called once the station runs, with its state and its history (both thread safe): the
    /// dashboard serves them.
    std::function<void(std::function<nlohmann::json()> state, std::function<nlohmann::json(size_t)> history)> onStart;
    /// Called with each event of the station.
    std::function<void(const nlohmann::json&)> onEvent;
};

void runStation(Console& console, const StationOptions& options);

}  // namespace Tolvar::cli
