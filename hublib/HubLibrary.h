#pragma once

// The sixteen C entry points of the hub vendor's library RhHubAPI.dll, with the argument and
// result types the conductor relies on. A "HubBool" is one byte, nonzero meaning success;
// handles are opaque pointers, null meaning failure.

#include <cstdint>

#include "platform/CallingConvention.h"

namespace Tolvar::hublib {

using HubBool = uint8_t;
using HubHandle = void*;  ///< a hub opened by RH_OpenHub
using PdHandle = void*;   ///< a PD device opened by RH_OpenPDByHub

extern "C" {
/// Progress function handed to RH_UpdateDev; called with the progress as a percentage.
typedef void(TOLVAR_CDECL* ProgressFunction)(int32_t nProgress);

/// Initialises the library; nothing else but RH_ConfigLog2 may be called before it.
typedef HubBool(TOLVAR_CDECL* RH_InitLib_t)();
/// De-initialises the library before it is unloaded; the result is only traced.
typedef HubBool(TOLVAR_CDECL* RH_UnInitLib_t)();
/// Sets up the library's own logging; the second argument is always 0.
typedef HubBool(TOLVAR_CDECL* RH_ConfigLog2_t)(HubBool enable, int32_t reserved);
/// Lists every hub: writes the address of an array of device records and their count.
typedef HubBool(TOLVAR_CDECL* RH_ListAllHubDev_t)(void** list, uint32_t* count);
/// Hands a list from RH_ListAllHubDev back to the library.
typedef void(TOLVAR_CDECL* RH_FreeDevList_t)(void* list);
/// Opens the hub with this device instance; null when it cannot be opened.
typedef HubHandle(TOLVAR_CDECL* RH_OpenHub_t)(uint32_t deviceInstance);
/// Closes a hub or PD handle.
typedef void(TOLVAR_CDECL* RH_CloseDev_t)(void* handle);
/// Changes the clock of the hub's microcontroller (argument always 1); 0 means success.
typedef uint32_t(TOLVAR_CDECL* RH_ChangeMCUClk_t)(uint8_t mode);
/// Sets the hub's I2C master to a slave address, a mode (always 1) and a speed; 0 means success.
typedef uint32_t(TOLVAR_CDECL* RH_I2CConfig_t)(HubHandle hub, uint8_t slave, uint8_t mode,
                                                uint8_t speed);
/// Writes length bytes to a register of the configured slave; the result is ignored.
typedef uint32_t(TOLVAR_CDECL* RH_I2CWrite_t)(HubHandle hub, uint32_t reg, uint8_t* data,
                                               uint16_t length);
/// Reads length bytes from a register of the configured slave into data; the result is ignored.
typedef uint32_t(TOLVAR_CDECL* RH_I2CRead_t)(HubHandle hub, uint32_t reg, uint8_t* data,
                                              uint16_t length);
/// Opens the PD device behind a hub (address byte always 0xAC); null on failure.
typedef PdHandle(TOLVAR_CDECL* RH_OpenPDByHub_t)(HubHandle hub, uint8_t address);
/// Drives a GPIO of the PD device.
typedef HubBool(TOLVAR_CDECL* RH_SetGPIO_t)(PdHandle pd, int32_t index, HubBool direction,
                                             HubBool level);
/// Updates the PD firmware from a file, reporting progress while it runs.
typedef HubBool(TOLVAR_CDECL* RH_UpdateDev_t)(PdHandle pd, const char* path,
                                               ProgressFunction progress);
/// Reads the firmware version running on the PD device.
typedef HubBool(TOLVAR_CDECL* RH_ReadDevVersion_t)(PdHandle pd, uint16_t* version);
/// Reads the firmware version recorded in a firmware file.
typedef HubBool(TOLVAR_CDECL* RH_ReadBinVersion_t)(PdHandle pd, const char* path,
                                                    uint16_t* version);
}

/// The I2C slave address of the chip behind the hub (8-bit form).
inline constexpr uint8_t kChipSlaveAddress = 0x94;
/// The address byte with which the PD device is opened.
inline constexpr uint8_t kPdAddress = 0xAC;

}  // namespace Tolvar::hublib
