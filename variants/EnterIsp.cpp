// Entering ISP mode. RTK1, RTK3 and RTK4 write the mode bit as a constant and wait until the
// chip shows it; RTK2 sets the bit by a read-modify-write and does not wait.

#include "conductor/ConductorState.h"
#include "conductor/ManagedConductor.h"
#include "diag/Trace.h"
#include "isp/RegisterAccess.h"
#include "platform/Sleep.h"
#include "variants/ChipRegisters.h"

namespace Tolvar {

namespace {

bool requestIspModeAndWait() {
    isp::RegisterSession session;
    // A constant, not a read-modify-write: bits 6 to 0 are written as 0.
    session.write(variants::kIspControl, variants::kIspModeBit);
    // The chip gets WaitTime before its first answer; later reads are 100 ms apart.
    platform::sleepMilliseconds(detail::ConductorState::WaitTime);
    return session.poll(variants::kIspModePoll);
}

}  // namespace

bool ManagedConductor::EnterISP_RTK1() {
    if (!isp::hubReady()) return false;
    return requestIspModeAndWait();
}

bool ManagedConductor::EnterISP_RTK2() {
    if (!isp::hubReady()) return false;
    isp::RegisterSession session;
    const uint8_t value = session.read(variants::kIspControl);
    diag::trace("RTK2 ISP readValue =" + diag::hexUpper(value));
    session.write(variants::kIspControl, static_cast<uint8_t>(value | variants::kIspModeBit));
    return true;  // nothing checks that the chip entered ISP mode
}

bool ManagedConductor::EnterISP_RTK3() {
    if (!isp::hubReady()) return false;
    return requestIspModeAndWait();
}

bool ManagedConductor::EnterISP_RTK4() {
    if (!isp::hubReady()) return false;
    return requestIspModeAndWait();
}

}  // namespace Tolvar
