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
    /** An argument could not be used: a field of a job's request or report that holds no value
     * of its kind; from the path conversion: the text cannot be converted. */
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
 * tolvar_status_name, tolvar_version, tolvar_version_string and tolvar_HubLibraryLoadError
 * replaces it. The text is kept per thread (thread-local storage), in UTF-8, and stays valid
 * until the next such call on the same thread.
 */
TOLVAR_API const char* TOLVAR_CDECL tolvar_last_error(void);

/**
 * The name of a status, for logs and messages: "ok", "null-argument", "invalid-argument",
 * "out-of-range", "out-of-memory", "internal"; "unknown" for a value this library does not
 * know. A static text.
 */
TOLVAR_API const char* TOLVAR_CDECL tolvar_status_name(tolvar_status status);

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

/* --- Whole jobs: flash and verify an image through the flash engine --------------------------- */

/*
 * tolvar_flash erases, writes and proves an image bank by bank, proves every bank again after
 * the last write and the banks outside the image unchanged, then writes the mode mark, turns
 * the protection back on and resets the chip, as asked. tolvar_verify proves that the flash
 * holds an image. Both choose the hub, take it for the job (one job per hub at a time, across
 * processes) and open it themselves; they bind the hub library if it is not bound, and release
 * it again at the end if they bound it.
 *
 * Both return TOLVAR_OK when the job ran, whatever its outcome, which is in the report: check
 * report->outcome (TOLVAR_OUTCOME_OK is done and proven). Any other status means the job did
 * not run and touched nothing: a null request or report, an image pointer null with a size
 * above 0 (TOLVAR_E_NULL_ARGUMENT); a struct_size or bank_size that is not one of a request,
 * report or bank report, or a field that holds no value of its kind, such as a device_kind
 * outside TOLVAR_DEVICE_* or a mode_mark below -1 (TOLVAR_E_INVALID_ARGUMENT). The message in
 * tolvar_last_error() names the field.
 *
 * Structs that grow. The request and the report begin with struct_size, the size of the
 * struct as the host was compiled; tolvar_flash_request_init and tolvar_flash_report_init set
 * it (and the report's bank_size) from this header. Later versions only append fields, at the
 * end of a struct, and give each one a meaning for 0 ("not asked for", "not known"), so the
 * library reads of a request only the fields the host's struct holds (the others take their
 * defaults) and writes into a report and its bank reports only the fields the host's structs
 * have room for. A request from a host compiled with a newer header is refused when a field
 * this library does not know holds anything but 0; a report or bank report field that this
 * library does not know reads 0. An event carries the library's own struct_size: a field is
 * there when it ends within event->struct_size.
 */

/** How a job ended; the values are the exit codes of the tool. */
enum {
    TOLVAR_OUTCOME_OK = 0,           /* done and proven */
    TOLVAR_OUTCOME_DEVICE_FAULT = 1, /* the chip did not do what was asked */
    TOLVAR_OUTCOME_BAD_INPUT = 2,    /* the request cannot be carried out; nothing was touched */
    TOLVAR_OUTCOME_NO_DEVICE = 3,    /* no hub library, no hub, or the hub stopped answering */
    TOLVAR_OUTCOME_INTERRUPTED = 4,  /* stopped on request at a safe point; flash incomplete */
    TOLVAR_OUTCOME_BUSY = 5          /* another job holds the hub */
};

/** The step of a job where it failed: report->step_code (report->step names it). */
enum {
    TOLVAR_STEP_NONE = 0,
    TOLVAR_STEP_INPUT = 1,         /* checking the request and the image */
    TOLVAR_STEP_SELECT = 2,        /* choosing the hub */
    TOLVAR_STEP_LOCK = 3,          /* taking the hub for the job */
    TOLVAR_STEP_OPEN = 4,          /* opening the hub and its I2C master */
    TOLVAR_STEP_ENTER_ISP = 5,     /* ISP mode and the chip's default values */
    TOLVAR_STEP_UNPROTECT = 6,     /* lifting the hardware and software write protection */
    TOLVAR_STEP_SURVEY = 7,        /* reading the CRCs of the banks the job leaves alone */
    TOLVAR_STEP_ERASE = 8,
    TOLVAR_STEP_WRITE = 9,
    TOLVAR_STEP_VERIFY = 10,       /* proving a bank right after it was written */
    TOLVAR_STEP_FINAL_VERIFY = 11, /* proving the banks again after the last write */
    TOLVAR_STEP_MODE_MARK = 12,
    TOLVAR_STEP_PROTECT = 13,
    TOLVAR_STEP_RESET = 14
};

/** Which hub a job works on. */
enum {
    TOLVAR_DEVICE_DEFAULT = 0,  /* the only selectable hub (verify: the one the library selects) */
    TOLVAR_DEVICE_INSTANCE = 1, /* device_instance */
    TOLVAR_DEVICE_ID = 2,       /* the hub whose hardware identifier holds device_text */
    TOLVAR_DEVICE_PATH = 3      /* the hub whose path holds device_text */
};

/** Bytes of an image at their flash address (tolvar_load_image). */
typedef struct tolvar_image_segment {
    uint64_t address;
    const uint8_t* data;
    size_t size;
} tolvar_image_segment;

typedef struct tolvar_flash_request {
    uint32_t struct_size; /* sizeof(tolvar_flash_request) as the host knows it: set by _init */
    const uint8_t* image; /* the image's bytes; may be null only when image_size is 0 */
    size_t image_size;
    const char* image_name; /* UTF-8, for messages; null: "image" */
    uint64_t offset;        /* flash address of the first byte, on a 64 KiB bank boundary */
    int32_t variant;        /* 1 to 4 */
    int32_t four_byte;      /* nonzero: a part over 16 MiB, 4-byte addresses */
    uint64_t flash_size;    /* the size of the part; 0: not given (changes only in the first 1 MiB) */
    int32_t pin_share;      /* variants 2 and 4: indirect register number, 0 to 0xFFFF; -1: none */
    int32_t gpo_value;      /* variants 2 and 4: indirect register number, 0 to 0xFFFF; -1: none */
    int32_t speed;          /* I2C speed code, 0 to 255 */
    int32_t device_kind;    /* TOLVAR_DEVICE_* */
    uint32_t device_instance;
    const char* device_text; /* UTF-8, not empty; for TOLVAR_DEVICE_ID and TOLVAR_DEVICE_PATH */
    int64_t mode_mark;       /* address of the mode mark 0xAA 0x55; -1: none */
    int32_t protect;         /* flash: write protection back on afterwards */
    int32_t thorough;        /* prove every bank also over ranges that split its pages */
    int32_t skip_matching;   /* flash: leave alone a bank that already holds its part */
    uint32_t attempts;       /* flash: attempts at a bank; 0: the default, 8 */
    uint32_t wait_lock_seconds; /* wait this long for another job that holds the hub */
    /* An image read by tolvar_load_image: its segments. When segment_count is above 0 they are
     * the image (the banks they touch are erased, those between them left alone), and image,
     * image_size and offset are not used. */
    const tolvar_image_segment* segments;
    size_t segment_count;
} tolvar_flash_request;

/**
 * Fills the first `struct_size` bytes of `request` with the defaults and sets struct_size: no
 * image, variant 0, no flash size, pin_share and gpo_value -1, mode_mark -1, the default hub,
 * everything else 0. The library writes nothing past `struct_size` bytes; a size below that of
 * the first request that had one is refused (TOLVAR_E_INVALID_ARGUMENT). C and C++ hosts call
 * it through the macro tolvar_flash_request_init; hosts that declare the struct themselves
 * pass the size of their declaration.
 */
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_flash_request_init_sized(tolvar_flash_request* request,
                                                                      uint32_t struct_size);
/** tolvar_flash_request_init(&request): the defaults, for the struct of this header. */
#define tolvar_flash_request_init(request) \
    tolvar_flash_request_init_sized((request), (uint32_t)sizeof(tolvar_flash_request))

/** Kinds of event; a job's progress display and account are drawn from them alone. */
enum {
    TOLVAR_EVENT_PHASE = 0,        /* a phase starts; text names it ("Erasing bank 3") */
    TOLVAR_EVENT_PROGRESS = 1,     /* done of total bytes */
    TOLVAR_EVENT_BANK_PROVEN = 2,  /* text: the bank's account line */
    TOLVAR_EVENT_BANK_RETRIED = 3, /* text: why the bank is erased and written again */
    TOLVAR_EVENT_BANK_SKIPPED = 4, /* skip_matching: the bank already held its part */
    TOLVAR_EVENT_BANK_DIFFERS = 5, /* verify: the bank does not hold the image */
    TOLVAR_EVENT_WARNING = 6,
    TOLVAR_EVENT_NOTE = 7          /* a line of the account of the job */
};

typedef struct tolvar_event {
    uint32_t struct_size;   /* the library's sizeof(tolvar_event) */
    int32_t kind;           /* TOLVAR_EVENT_* */
    const char* kind_name;  /* "phase", "progress", "bank-proven", ... (static) */
    const char* phase_name; /* "preparing", "erasing", "writing", "verifying", ... (static) */
    int64_t bank;           /* the bank concerned; -1: none */
    uint64_t done;
    uint64_t total;
    const char* text; /* UTF-8; valid during the call only */
} tolvar_event;

/**
 * Receives each event of a job on the thread that runs it, with the `context` given to the
 * job. A nonzero result asks the job to stop: it stops at its next safe point (never within a
 * page's register sequence), does not reset the chip, and ends with TOLVAR_OUTCOME_INTERRUPTED.
 * The callback must not call back into this library.
 */
typedef int32_t(TOLVAR_CDECL* tolvar_event_fn)(void* context, const tolvar_event* event);

/** One CRC check of a bank's proof. */
typedef struct tolvar_check {
    uint64_t first;
    uint64_t last;     /* inclusive */
    int32_t expected;  /* 0 to 255; -1 for the read of an anchor byte, which expects nothing */
    int32_t read;
    int32_t splits_pages;
} tolvar_check;

#define TOLVAR_BANK_CHECKS 4

typedef struct tolvar_bank_report {
    uint32_t bank;
    uint64_t first;
    uint64_t last;
    uint32_t pages_written;
    uint32_t pages_skipped;
    uint32_t attempts;
    int32_t proven;
    int32_t matched;        /* skip_matching: left alone */
    int32_t proven_at_end;  /* proven again after the last write: 1, 0, or -1 not yet */
    uint32_t page_checks;   /* ranges that split its pages and read right */
    uint32_t check_count;   /* checks of its latest proof, of which the first TOLVAR_BANK_CHECKS */
    tolvar_check checks[TOLVAR_BANK_CHECKS]; /* are here */
    double seconds;
} tolvar_bank_report;

typedef struct tolvar_flash_report {
    /* Set by tolvar_flash_report_init. */
    uint32_t struct_size;      /* sizeof(tolvar_flash_report) as the host knows it */
    uint32_t bank_size;        /* sizeof(tolvar_bank_report) as the host knows it: the stride of banks */
    tolvar_bank_report* banks; /* the caller's array of banks_capacity bank reports (may be null when 0) */
    uint32_t banks_capacity;
    /* Set by the job. */
    uint32_t bank_count;    /* banks of the job; only min(bank_count, banks_capacity) are written */
    int32_t outcome;        /* TOLVAR_OUTCOME_*; -1 until a job ran */
    const char* outcome_name; /* "ok", "device-fault", ... (static) */
    const char* step;       /* the failing step: "erase", "write", "verify", ...; "" when none (static) */
    int32_t step_code;      /* the same as TOLVAR_STEP_* */
    int64_t bank;           /* the bank of the failing step; -1: none */
    const char* message;    /* UTF-8, one line; "" when ok. Valid until the next job on this thread */
    uint32_t hub_instance;
    int32_t thorough;       /* proven also over ranges that split every page */
    int32_t escalated;      /* proven so because the job showed a sign of an unreliable link */
    int32_t mode_mark_proven; /* 1, 0, or -1 when there was no mode mark */
    int32_t protection_requested;
    int32_t protection_confirmed;
    int32_t reset_requested;
    int32_t reset_confirmed;
    int32_t results_trusted; /* the hub library's access results were believed */
    int32_t lean_writes;     /* pages went out in the lean sequence */
    uint64_t accesses_failed;
    uint64_t hub_calls;
    double seconds;
    uint32_t written;          /* banks written and proven */
    uint32_t left_alone;       /* skip_matching: banks that already held the image, proven so */
    uint32_t erases_left_out;  /* banks written without an erase, since they read blank */
    const char* proof;         /* "default" or "thorough": the proof the banks got; "" when none (static) */
} tolvar_flash_report;

/**
 * Prepares the first `struct_size` bytes of `report` for a job and sets struct_size and
 * bank_size: the array `banks` of `banks_capacity` bank reports of `bank_size` bytes each
 * (`banks` may be null when the capacity is 0), outcome, bank and mode_mark_proven -1, texts "",
 * everything else 0. The library writes nothing past `struct_size` bytes, nor past `bank_size`
 * bytes of a bank report; sizes below those of the first report and bank report that had them
 * are refused (TOLVAR_E_INVALID_ARGUMENT). C and C++ hosts call it through the macro
 * tolvar_flash_report_init.
 */
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_flash_report_init_sized(tolvar_flash_report* report,
                                                                     uint32_t struct_size,
                                                                     tolvar_bank_report* banks,
                                                                     uint32_t banks_capacity,
                                                                     uint32_t bank_size);
/** tolvar_flash_report_init(&report, banks, capacity): a report for the structs of this header. */
#define tolvar_flash_report_init(report, banks, banks_capacity)                                \
    tolvar_flash_report_init_sized((report), (uint32_t)sizeof(tolvar_flash_report), (banks), \
                                   (banks_capacity), (uint32_t)sizeof(tolvar_bank_report))

/** Flashes and proves request->image; events go to `events` (may be null) with `context`. */
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_flash(const tolvar_flash_request* request,
                                                   tolvar_event_fn events, void* context,
                                                   tolvar_flash_report* report);
/** Proves that the flash holds request->image (protect, skip_matching, attempts unused). */
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_verify(const tolvar_flash_request* request,
                                                    tolvar_event_fn events, void* context,
                                                    tolvar_flash_report* report);

/* --- Image files: raw binary, Intel HEX, Motorola S-record, ELF ----------------------------------- */

/** An image file as tolvar_load_image read it: the library's, with everything it points to,
 * until tolvar_free_image. Later versions may append fields; a host reads those it knows. */
typedef struct tolvar_image {
    const char* format; /* "raw", "ihex", "srec" or "elf" (static) */
    const tolvar_image_segment* segments; /* ascending and apart, none empty */
    size_t segment_count;
    uint64_t size;      /* the bytes of all segments */
    int64_t entry;      /* the start address the file names; -1: none */
} tolvar_image;

/**
 * Reads the image file at `path` (UTF-8). `format` is "raw", "ihex", "srec", "elf", or "auto"
 * (null too): recognised by content, where a binary that merely starts with ':' or 'S' stays
 * raw. `offset` (on a 64 KiB bank boundary) is where a raw image starts, and how far the
 * addresses of the other formats move. `flash_size`, when above 0, is the size of the part: a
 * file that places data at or past it is refused.
 *
 * On TOLVAR_OK `*image` points to the file's segments at their flash addresses; hand them to
 * tolvar_flash or tolvar_verify as the request's segments and segment_count. A file that is
 * missing or unreadable, or not in its format (a bad checksum, overlapping records, an unknown
 * record type, a record past the part): TOLVAR_E_INVALID_ARGUMENT, and tolvar_last_error() names
 * the file and the line ("fw.hex line 17: its checksum is ..."); `*image` is then null.
 */
TOLVAR_API tolvar_status TOLVAR_CDECL tolvar_load_image(const char* path, const char* format, uint64_t offset,
                                                        uint64_t flash_size, const tolvar_image** image);
/** Frees an image tolvar_load_image gave, and everything it points to; null is left alone. */
TOLVAR_API void TOLVAR_CDECL tolvar_free_image(const tolvar_image* image);

#ifdef __cplusplus
}
#endif

#endif /* TOLVAR_CAPI_TOLVAR_H */
