#pragma once

#include "hublib/HubLibrary.h"

namespace Tolvar::hublib {

/// The entry points resolved from the hub library, valid only while it is bound.
struct HubFunctionTable {
    RH_CloseDev_t fn_RH_CloseDev = nullptr;             ///< closes a hub or PD handle
    RH_OpenHub_t fn_RH_OpenHub = nullptr;               ///< opens a hub by device instance
    RH_ListAllHubDev_t fn_RH_ListAllHubDev = nullptr;   ///< lists the device records
    RH_FreeDevList_t fn_RH_FreeDevList = nullptr;       ///< returns a device list
    RH_ConfigLog2_t fn_RH_ConfigLog = nullptr;          ///< export "RH_ConfigLog2"
    RH_I2CConfig_t fn_RH_I2CConfig = nullptr;           ///< slave address and speed
    RH_I2CWrite_t fn_RH_I2CWrite = nullptr;             ///< every register write
    RH_I2CRead_t fn_RH_I2CRead = nullptr;               ///< every register read
    RH_UpdateDev_t fn_RH_UpdateDev = nullptr;           ///< PD firmware update
    RH_ReadDevVersion_t fn_RH_ReadDevVersion = nullptr; ///< running PD firmware version
    RH_ReadBinVersion_t fn_RH_ReadBinVersion = nullptr; ///< version in a firmware file
    RH_InitLib_t fn_RH_InitLib = nullptr;               ///< initialises the library
    RH_UnInitLib_t fn_RH_UnInitLib = nullptr;           ///< de-initialises it
    RH_OpenPDByHub_t fn_RH_OpenPDByHub = nullptr;       ///< opens the PD device
    RH_SetGPIO_t fn_RH_SetGPIO = nullptr;               ///< drives a PD GPIO
    RH_ChangeMCUClk_t fn_RH_ChangeMCUClk = nullptr;     ///< raises the hub's MCU clock

    /// Resolves all sixteen exports from a loaded library, in the fixed binding order. A
    /// missing export leaves its entry null; every export is looked up before any is tested.
    void resolveFrom(void* library);

    /// True when every one of the sixteen entries was found.
    bool complete() const;
    /// The name of the first entry point the library lacks; empty when none is missing.
    const char* missingExport() const;
};

}  // namespace Tolvar::hublib
