#pragma once

// The conductor: reprograms the serial flash of a chip behind a USB hub, and the firmware of
// the hub's PD device, through the hub vendor's library RhHubAPI.dll, which it loads at run
// time. All state is process-wide: every instance sees the same settings, library binding and
// open hub, and the host calls the operations from one thread at a time.

#include <cstdint>
#include <span>
#include <string>

#include "conductor/HubLibraryFile.h"
#include "diag/Diagnostics.h"
#include "platform/CallingConvention.h"

namespace Tolvar {

class TOLVAR_API ManagedConductor {
public:
    /// Touches nothing: creating an instance neither initialises nor resets the shared state.
    ManagedConductor() = default;

    // --- Binding of the hub library ---------------------------------------------------------

    /// Loads RhHubAPI.dll (from beside libtolvar, or the file named with SetHubLibraryPath),
    /// resolves its sixteen exports, sets up its log (`bEnableDbg`) and initialises it. True
    /// when the library is bound on return, also when it already was.
    bool LoadRTKLib(bool bEnableDbg);
    /// De-initialises and releases the hub library and forgets the selected device.
    void UnloadRTKLib();
    /// The same as UnloadRTKLib.
    void Release();

    // --- Settings (stored unchecked; each takes effect at the next operation that reads it) --

    /// Chip variant 1 to 4 (RTK1 to RTK4); any other value selects none.
    void SetControlMethod(int32_t scalarControl);
    /// Whether flash addresses carry a fourth byte.
    void SetIs4ByteFlash(bool is4ByteFlash);
    /// I2C speed code used by the next OpenDevice; above 0 also raises the hub's MCU clock.
    void SetI2CSpeedType(int32_t type);
    /// GPIO driven low during a PD update; negative for none.
    void SetGPIOIndex(int32_t index);
    /// Selects the hub used by UpdatePD, GetPDVersion and ResetAll.
    void SetDeviceId(uint32_t hwInst);

    // --- Hubs --------------------------------------------------------------------------------

    /// Lists every hub, reports them on the console and hands out the identifier and device
    /// instance of each selectable hub at its list position; selects the last such hub. True
    /// when at least one hub was listed. A failure unbinds the hub library.
    bool SearchDevice(std::span<std::wstring> hwID, std::span<uint32_t> hwInst,
                      int32_t& devCount);
    /// Opens a hub and configures its I2C master for the chip, in up to three attempts.
    /// 0: open and configured; 1: the I2C set-up failed; 2: the hub did not open.
    int32_t OpenDevice(uint32_t hwInst);

    // --- Chip-variant sequences, dispatched on the control method --------------------------

    /// Puts the chip into ISP mode; false on time-out or with no variant selected.
    bool EnterISP();
    /// Writes the chip's default register values.
    void SetDefaultValue();
    /// Releases the hardware write protection (RTK2 to RTK4 take the two indirect registers).
    void HWWriteProtectionDisable(int32_t pinShare, int32_t gpoValue);
    /// Sets (`enable`) or clears the software write protection of the serial flash.
    bool SWWriteProtection(bool enable);

    // --- Flash operations ----------------------------------------------------------------------

    /// Erases 64 KiB bank `bankIndex` and proves it erased by its CRC.
    bool BankErase(int32_t bankIndex);
    /// Programs the first 256 bytes of `BufArray` at the given start address; false when a
    /// status poll timed out or the buffer holds fewer than 256 bytes.
    bool WriteData(int32_t startAddress1, int32_t startAddress2, int32_t startAddress3,
                   std::span<const uint8_t> BufArray);
    /// Programs the two-byte mode mark (0xAA 0x55 for user mode, else 0xFF 0xFF).
    bool SwitchMode(bool userMode, uint8_t address, uint8_t flag1, uint8_t flag2);
    /// The chip's CRC-8 of the inclusive flash range; 0 on time-out.
    int32_t ReadCRC(int32_t startAddress1, int32_t startAddress2, int32_t startAddress3,
                    int32_t endAddress1, int32_t endAddress2, int32_t endAddress3);
    /// Requests a chip reset on the open hub.
    void Reset();
    /// Re-opens the selected hub, enters ISP mode and requests a chip reset.
    void ResetAll();

    // --- PD firmware -----------------------------------------------------------------------------

    /// Updates the PD firmware from the file `str` (null for none), relaying progress to the
    /// host function at address `ptr` (0 for none). 0: done; 1: the hub did not open; 2: the PD
    /// device did not open; 3: the update failed. Throws when the path cannot be converted.
    int32_t UpdatePD(const wchar_t* str, intptr_t ptr);
    /// Reads the PD firmware version from the file (`bBinFile`) or from the device. `version`
    /// is always written: 0 when no device opened, 0xFFFF when the read failed.
    bool GetPDVersion(bool bBinFile, const wchar_t* strFilePath, uint16_t& version);

    // --- The variant sequences themselves ----------------------------------------------------

    bool EnterISP_RTK1();
    bool EnterISP_RTK2();
    bool EnterISP_RTK3();
    bool EnterISP_RTK4();
    void SetDefaultValue_RTK1();
    void SetDefaultValue_RTK2();
    void SetDefaultValue_RTK3();
    void SetDefaultValue_RTK4();
    void HWWriteProtectionDisable_RTK1();
    void HWWriteProtectionDisable_RTK2(int32_t pinShare, int32_t gpoValue);
    void HWWriteProtectionDisable_RTK3(int32_t pinShare, int32_t gpoValue);
    void HWWriteProtectionDisable_RTK4(int32_t pinShare, int32_t gpoValue);
    bool SWWriteProtection_RTK1(bool enable);
    bool SWWriteProtection_RTK2(bool enable);
    bool SWWriteProtection_RTK3(bool enable);
    bool SWWriteProtection_RTK4(bool enable, bool is4Byte);
};

}  // namespace Tolvar

/// The progress function handed to the hub library during a PD update: writes the progress
/// on the console and passes it on to the host's function, if one was given.
extern "C" TOLVAR_API void TOLVAR_CDECL GetUpdateProgress(int32_t nProgress);
