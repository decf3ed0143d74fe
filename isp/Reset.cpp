#include "conductor/ManagedConductor.h"
#include "isp/RegisterAccess.h"

namespace Tolvar {

namespace {

constexpr uint8_t kResetRegister = 0xEE;
constexpr uint8_t kResetRequest = 0x02;   // bit 1; written even when it already reads 1

}  // namespace

void ManagedConductor::Reset() {
    if (!isp::hubReady()) return;
    isp::RegisterSession session;
    session.readModifyWrite(kResetRegister, 0xFF, kResetRequest);
}

}  // namespace Tolvar
