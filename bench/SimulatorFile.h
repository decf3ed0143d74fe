#pragma once

// The hub simulator as the benchmarks reach it: the RhHubAPI.dll that libtolvar loads (the one
// beside it), opened a second time so that its statistics stay readable after the conductor
// has released it, with its control functions and the hub-library exports for direct calls.

#include <string>

#include "hublib/HubLibrary.h"
#include "sim/RhHubSim.h"

namespace Tolvar::bench {

struct SimulatorFile {
    void* handle = nullptr;
    decltype(&RHSIM_GetStats) getStats = nullptr;
    decltype(&RHSIM_ResetStats) resetStats = nullptr;
    hublib::RH_InitLib_t initLib = nullptr;
    hublib::RH_UnInitLib_t unInitLib = nullptr;
    hublib::RH_OpenHub_t openHub = nullptr;
    hublib::RH_CloseDev_t closeDev = nullptr;
    hublib::RH_I2CConfig_t i2cConfig = nullptr;
    hublib::RH_I2CWrite_t i2cWrite = nullptr;
    hublib::RH_I2CRead_t i2cRead = nullptr;

    /// The simulator beside the libtolvar this process runs with, which is the file the
    /// conductor binds; throws std::runtime_error when it cannot be opened. Opening it here
    /// keeps it loaded: the conductor's release then leaves the world and its statistics.
    static SimulatorFile besideConductor();
};

/// The folder of the libtolvar this process runs with.
std::string conductorFolder();

}  // namespace Tolvar::bench
