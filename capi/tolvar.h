#ifndef TOLVAR_CAPI_TOLVAR_H
#define TOLVAR_CAPI_TOLVAR_H

/*
 * The C interface of libtolvar, for hosts that cannot use the C++ class: C, C#, Python, or a
 * C++ compiler other than the one the library was built with. Usable from C99 and C++.
 *
 * One function per public operation of Tolvar::ManagedConductor, named tolvar_ followed by the
 * operation's own name (tolvar_LoadRTKLib, tolvar_EnterISP_RTK3, ...), so the documentation of
 * the class applies unchanged. The conductor's state is process-wide, so there is no handle:
 * every function works on that one state, and the host calls them from one thread at a time.
 *
 * Conventions
 *   - Every operation returns a tolvar_status. TOLVAR_OK means the operation ran; its own result
 *     (a boolean, a code, a CRC) then sits in the out-parameter named for it. Any other status
 *     means the operation did not run to its end and its out-parameters were left alone, except
 *     where an operation says otherwise; tolvar_last_error() tells why.
 *   - Booleans are int32_t: 0 is false, any other value true; results are written as 0 or 1.
 *   - Pointer parameters must not be null unless their description allows it. A null one is
 *     refused with TOLVAR_E_NULL_ARGUMENT before the operation runs.
 *   - Arrays are a pointer and an element count; the library never reads or writes past the
 *     count. A pointer may be null when its count is 0.
 *   - Wide texts are NUL-terminated wchar_t texts of the platform (UTF-16 on Windows, UTF-32
 *     elsewhere). Diagnostic lines reach the host in UTF-8.
 *   - No C++ exception leaves the library: each is turned into a status and a message.
 */

#include <stddef.h>
#include <stdint.h>

#include "capi/tolvar_version.h"
#include "platform/CallingConvention.h"

#ifdef __cplusplus
extern "C" {
#endif

/* --- Version ------------------------------------------------------------------------------- */

/* TOLVAR_VERSION_MAJOR, _MINOR, _PATCH and TOLVAR_VERSION_TEXT come from capi/tolvar_version.h. */
/** The version this header belongs to, in the form of tolvar_version(). */
#define TOLVAR_VERSION                                                           \
    ((uint32_t)TOLVAR_VERSION_MAJOR << 16 | (uint32_t)TOLVAR_VERSION_MINOR << 8 | \
     (uint32_t)TOLVAR_VERSION_PATCH)

/** The version of the loaded library: major << 16 | minor << 8 | patch. */
TOLVAR_API uint32_t TOLVAR_CDECL tolvar_version(void);
/** The same as text, "major.minor.patch"; a static text. */
TOLVAR_API const char* TOLVAR_CDECL tolvar_version_string(void);

/* --- Status and errors ----------------------------------------------------------------------- */

typedef int32_t tolvar_status;

enum {
    /** The operation ran; its result is in its out-parameter. */
    TOLVAR_OK = 0,
    /** A required pointer was null, or an array pointer was null with a count above 0. */
    TOLVAR_E_NULL_ARGUMENT = 1,
    /** An argument could not be used; from the path conversion: the text cannot be converted. */
    TOLVAR_E_INVALID_ARGUMENT = 2,
    /** A size limit was passed; from the path conversion: the text is longer than INT_MAX. */
    TOLVAR_E_OUT_OF_RANGE = 3,
    /** Memory could not be had. */
    TOLVAR_E_OUT_OF_MEMORY = 4,
    /** Any other failure inside the library. */
    TOLVAR_E_INTERNAL = 5
};

/**
 * The message of the last call of this interface on the calling thread that did not return
 * TOLVAR_OK; an empty text when the last call succeeded. Every call except tolvar_last_error,
 * tolvar_version, tolvar_version_string and tolvar_HubLibraryLoadError replaces it. The text is
 * kept per thread (thread-local storage), in UTF-8, and stays valid until the next such call on
 * the same thread.
 */
TOLVAR_API const char* TOLVAR_CDECL tolvar_last_error(void);

/* --- Diagnostics ------------------------------------------------------------------------------- */

/**
 * Receives one diagnostic line: `length` bytes of UTF-8 at `utf8Line`, without the line end
 * (a line feed that belongs to the message itself stays in it), followed by a NUL that is not
 * counted. The text is valid only during the call. `context` is the pointer given with the
 * sink. Lines may arrive on a thread of the hub library during a PD update. A sink must not
 * call back into this library.
 */
typedef void(TOLVAR_CDECL* tolvar_line_sink)(void* context, const char* utf8Line, size_t length);

/** Sends every debug-trace line to `sink`; a null sink restores the default writer. */
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_SetDebugTraceSink(tolvar_line_sink sink,
                                                               void* context);
/** Sends every console line to `sink`; a null sink restores the default writer. */
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_SetConsoleSink(tolvar_line_sink sink, void* context);

/* --- Binding of the hub library ---------------------------------------------------------------- */

/** Loads and initialises RhHubAPI.dll. `loaded`: 1 when the library is bound on return. */
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_LoadRTKLib(int32_t bEnableDbg, int32_t* loaded);
/** De-initialises and releases the hub library and forgets the selected device. */
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_UnloadRTKLib(void);
/** The same as tolvar_UnloadRTKLib. */
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_Release(void);

/**
 * Makes the next tolvar_LoadRTKLib load the hub library from `fullPath`: exactly that file,
 * never searched for. NULL or an empty text returns to the default, RhHubAPI.dll beside
 * libtolvar. A path that is not full (relative to the working directory, or on Windows to the
 * current drive) is refused with TOLVAR_E_INVALID_ARGUMENT and the setting stays as it was. A
 * hub library already bound stays bound until it is unloaded.
 */
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_SetHubLibraryPath(const wchar_t* fullPath);
/**
 * Why the last tolvar_LoadRTKLib loaded no library file, in the platform loader's words (the
 * file and the reason), in UTF-8; an empty text when it found and loaded its file. The text is
 * kept per thread and stays valid until the next call of this function on the same thread.
 */
TOLVAR_API const char* TOLVAR_CDECL tolvar_HubLibraryLoadError(void);

/* --- Settings (stored unchecked) -------------------------------------------------------------- */

TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_SetControlMethod(int32_t scalarControl);
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_SetIs4ByteFlash(int32_t is4ByteFlash);
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_SetI2CSpeedType(int32_t type);
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_SetGPIOIndex(int32_t index);
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_SetDeviceId(uint32_t hwInst);

/* --- Hubs ---------------------------------------------------------------------------------------- */

/** Room for one hub identifier: its at most 1024 characters and a terminating NUL. */
#define TOLVAR_HW_ID_CAPACITY 1025
typedef wchar_t tolvar_hw_id[TOLVAR_HW_ID_CAPACITY];

/**
 * Lists every hub, reports them on the console and selects the last selectable one.
 *
 * `hwID` is the caller's array of `hwIDCount` identifier buffers, `hwInst` the caller's array
 * of `hwInstCount` device instances. For each selectable hub at list position i below both
 * counts, element i of `hwID` receives its identifier, NUL-terminated, and element i of
 * `hwInst` its device instance; every other element keeps what the caller put there. Size the
 * arrays for the largest number of hubs expected; a selectable hub beyond them is left out
 * (and named in the debug trace). `devCount` receives the number of hubs listed, whatever
 * their type; it is left alone when the listing fails. `found`: 1 when at least one hub was
 * listed. A failure unbinds the hub library.
 */
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_SearchDevice(tolvar_hw_id* hwID, size_t hwIDCount,
                                                          uint32_t* hwInst, size_t hwInstCount,
                                                          int32_t* devCount, int32_t* found);
/** Opens a hub for register traffic. `code`: 0 open, 1 I2C set-up failed, 2 hub not opened. */
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_OpenDevice(uint32_t hwInst, int32_t* code);

/* --- Chip-variant sequences, dispatched on the control method -------------------------------- */

TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_EnterISP(int32_t* ok);
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_SetDefaultValue(void);
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_HWWriteProtectionDisable(int32_t pinShare,
                                                                      int32_t gpoValue);
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_SWWriteProtection(int32_t enable, int32_t* ok);

/* --- Flash operations -------------------------------------------------------------------------- */

/** Erases 64 KiB bank `bankIndex` and proves it erased by its CRC. */
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_BankErase(int32_t bankIndex, int32_t* ok);
/**
 * Programs the first 256 of the `length` bytes at `BufArray` at the given start address.
 * `ok`: 0 when a status poll timed out or `length` is below 256.
 */
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_WriteData(int32_t startAddress1,
                                                       int32_t startAddress2,
                                                       int32_t startAddress3,
                                                       const uint8_t* BufArray, size_t length,
                                                       int32_t* ok);
/** Programs the two-byte mode mark. */
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_SwitchMode(int32_t userMode, uint8_t address,
                                                        uint8_t flag1, uint8_t flag2,
                                                        int32_t* ok);
/** `crc`: the chip's CRC-8 of the inclusive flash range; 0 on time-out. */
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_ReadCRC(int32_t startAddress1, int32_t startAddress2,
                                                     int32_t startAddress3, int32_t endAddress1,
                                                     int32_t endAddress2, int32_t endAddress3,
                                                     int32_t* crc);
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_Reset(void);
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_ResetAll(void);

/* --- PD firmware ----------------------------------------------------------------------------------- */

/** The host's progress function: called with the progress of a PD update, in percent. */
typedef void(TOLVAR_CDECL* tolvar_progress_fn)(int32_t nProgress);

/**
 * Updates the PD firmware from the file `str` (may be null: no path), relaying progress to
 * `progress` (may be null: none). The library keeps `progress` until the next update; the hub
 * library may call it from a thread of its own while the update runs. `code`: 0 done, 1 the
 * hub did not open, 2 the PD device did not open, 3 the update failed. When the path cannot
 * be converted the update does not start: TOLVAR_E_INVALID_ARGUMENT, TOLVAR_E_OUT_OF_RANGE or
 * TOLVAR_E_OUT_OF_MEMORY, with the conversion's message.
 */
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_UpdatePD(const wchar_t* str,
                                                      tolvar_progress_fn progress, int32_t* code);

/** A progress function that receives the host's context pointer with each report. */
typedef void(TOLVAR_CDECL* tolvar_progress_context_fn)(void* context, int32_t percent);

/**
 * tolvar_UpdatePD with a progress function that is handed `context` with each report (both may
 * be null). The library keeps them until the next update; the hub library may call `progress`
 * from a thread of its own while the update runs.
 */
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_UpdatePDWithContext(
    const wchar_t* str, tolvar_progress_context_fn progress, void* context, int32_t* code);

/**
 * Reads the PD firmware version from the file `strFilePath` (`bBinFile` nonzero) or from the
 * device. `strFilePath` may be null; it is converted in either case, with the errors of
 * tolvar_UpdatePD. On TOLVAR_OK `version` holds 0 when no device opened and 0xFFFF when the
 * read failed; `ok`: 1 when the version was read.
 */
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_GetPDVersion(int32_t bBinFile,
                                                          const wchar_t* strFilePath,
                                                          uint16_t* version, int32_t* ok);

/* --- The variant sequences themselves ----------------------------------------------------------- */

TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_EnterISP_RTK1(int32_t* ok);
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_EnterISP_RTK2(int32_t* ok);
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_EnterISP_RTK3(int32_t* ok);
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_EnterISP_RTK4(int32_t* ok);
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_SetDefaultValue_RTK1(void);
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_SetDefaultValue_RTK2(void);
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_SetDefaultValue_RTK3(void);
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_SetDefaultValue_RTK4(void);
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_HWWriteProtectionDisable_RTK1(void);
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_HWWriteProtectionDisable_RTK2(int32_t pinShare,
                                                                           int32_t gpoValue);
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_HWWriteProtectionDisable_RTK3(int32_t pinShare,
                                                                           int32_t gpoValue);
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_HWWriteProtectionDisable_RTK4(int32_t pinShare,
                                                                           int32_t gpoValue);
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_SWWriteProtection_RTK1(int32_t enable, int32_t* ok);
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_SWWriteProtection_RTK2(int32_t enable, int32_t* ok);
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_SWWriteProtection_RTK3(int32_t enable, int32_t* ok);
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_SWWriteProtection_RTK4(int32_t enable,
                                                                    int32_t is4Byte, int32_t* ok);

#ifdef __cplusplus
}
#endif

#endif /* TOLVAR_CAPI_TOLVAR_H */
