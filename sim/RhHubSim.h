#pragma once

// Control functions of the hub simulator (RhHubAPI.dll), for tests and benchmarks. A host
// resolves them from the simulator file like the hub-library entry points; the vendor's own
// library has none of them. All are C functions; text is UTF-8.
//
// Results: 0 means success; -1 means the request was refused, and RHSIM_LastError() says why.
// A refused request changes nothing.

#include <stdint.h>

#if defined(_WIN32)
#define RHSIM_CDECL __cdecl
#else
#define RHSIM_CDECL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/// Calls of each hub-library entry point, failed ones included.
typedef struct RhSimCallCounts {
    uint64_t RH_InitLib, RH_UnInitLib, RH_ConfigLog2, RH_ListAllHubDev, RH_FreeDevList,
        RH_OpenHub, RH_CloseDev, RH_ChangeMCUClk, RH_I2CConfig, RH_I2CWrite, RH_I2CRead,
        RH_OpenPDByHub, RH_SetGPIO, RH_UpdateDev, RH_ReadDevVersion, RH_ReadBinVersion;
} RhSimCallCounts;

/// What the simulator has done since the world was built or the statistics were reset. Times
/// are modelled milliseconds before `time_scale` is applied; multiply by `time_scale` for the
/// wall-clock share.
typedef struct RhSimStats {
    RhSimCallCounts calls;
    uint64_t bytesWritten;     ///< data bytes that I2C writes carried to the chip
    uint64_t bytesRead;        ///< data bytes that I2C reads brought back
    uint64_t pagesProgrammed;  ///< page programs the flash carried out
    uint64_t blocksErased;     ///< 64 KiB block erases the flash carried out
    uint64_t statusWrites;     ///< status-register writes the flash carried out
    uint64_t crcRuns;          ///< CRC computations
    uint64_t chipResets;       ///< chip resets through bit 1 of 0xEE
    uint64_t ignoredOperations;  ///< erases, programs and status writes the chip refused
    uint64_t ruleBreaks;       ///< protocol rules a host broke (each also in the log)
    double busyMs;             ///< time the flash engines were busy
    double idealMs;            ///< the least time the work done could take: every call's
                               ///< latency and bus time plus every busy time it caused
    double timeScale;          ///< the factor in force
} RhSimStats;

/// Installs the configuration in the JSON file `path` and rebuilds the world from it.
int RHSIM_CDECL RHSIM_LoadConfigFile(const char* path);
/// Installs the configuration given as JSON text and rebuilds the world from it.
int RHSIM_CDECL RHSIM_LoadConfigText(const char* json);
/// Rebuilds the world from the configuration in force: changed hub states are saved, open
/// handles and device lists become invalid, chips are loaded again from the state folder,
/// fault counters and statistics start anew. The library stays initialised as it was.
int RHSIM_CDECL RHSIM_ResetWorld(void);
/// Sets one fault, named as in the "faults" object of the configuration; `value` is a number
/// ("3", "0.25") or, for stuck_busy, a name ("command"). Its counter starts anew.
int RHSIM_CDECL RHSIM_SetFault(const char* name, const char* value);
/// Turns every fault off.
void RHSIM_CDECL RHSIM_ClearFaults(void);
/// Copies the statistics into `stats`.
void RHSIM_CDECL RHSIM_GetStats(RhSimStats* stats);
/// Sets every statistic back to 0.
void RHSIM_CDECL RHSIM_ResetStats(void);
/// Writes the state of every hub that changed to the state folder now.
int RHSIM_CDECL RHSIM_Flush(void);
/// Copies `length` flash bytes from `address` of the chip behind hub `inst`, as they are now.
int RHSIM_CDECL RHSIM_ReadFlash(uint32_t inst, uint32_t address, uint8_t* data,
                                uint32_t length);
/// The state of GPIO `index` of the PD device behind hub `inst`: bit 1 the direction, bit 0
/// the level last set; -1 for an unknown hub or index.
int RHSIM_CDECL RHSIM_GpioState(uint32_t inst, int32_t index);
/// Why the last refused request was refused; empty after a success.
const char* RHSIM_CDECL RHSIM_LastError(void);

#ifdef __cplusplus
}
#endif
