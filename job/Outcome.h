#pragma once

// How a job ends and where: the outcome (the tool's exit code) and the step of the job that
// failed, each with a name for reports and JSON documents.

#include <cstdint>
#include <string_view>

#include "platform/CallingConvention.h"

namespace Tolvar::job {

/// How a job ended. The values are the exit codes of the tool.
enum class Outcome : uint8_t {
    Ok = 0,           ///< done, and every bank (and the mode mark, when asked for) proven
    DeviceFault = 1,  ///< the chip did not do what was asked
    BadInput = 2,     ///< the request could not be carried out as given; nothing was touched
    NoDevice = 3,     ///< no hub library, no hub, or the hub stopped answering
    Interrupted = 4,  ///< stopped on request between two pages or in a wait; the flash is incomplete
    Busy = 5,         ///< another job holds the hub
};

/// The step of a job that failed (or that is under way, in events).
enum class Step : uint8_t {
    None,
    Input,        ///< checking the request and the image
    Select,       ///< choosing the hub
    Lock,         ///< taking the hub for this job
    Open,         ///< opening the hub and its I2C master
    EnterIsp,     ///< ISP mode and the chip's default values
    Unprotect,    ///< lifting the hardware and software write protection
    Survey,       ///< reading the CRCs of the banks the job leaves alone
    Erase,
    Write,
    Verify,       ///< proving a bank right after it was written
    FinalVerify,  ///< proving the banks again after the last write
    ModeMark,
    Protect,
    Reset,
};

/// "ok", "device-fault", "bad-input", "no-device", "interrupted", "busy".
TOLVAR_API std::string_view outcomeName(Outcome outcome);
/// The step as reports and JSON documents name it: "erase", "final-verify", ...; "" for None.
TOLVAR_API std::string_view stepName(Step step);

}  // namespace Tolvar::job
