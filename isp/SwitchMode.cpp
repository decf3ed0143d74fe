#include <array>

#include "conductor/ManagedConductor.h"
#include "isp/PageProgram.h"
#include "isp/RegisterAccess.h"

namespace Tolvar {

namespace {

constexpr std::array<uint8_t, 2> kUserModeMark{0xAA, 0x55};
constexpr std::array<uint8_t, 2> kOtherModeMark{0xFF, 0xFF};

}  // namespace

bool ManagedConductor::SwitchMode(bool userMode, uint8_t address, uint8_t flag1, uint8_t flag2) {
    if (!isp::hubReady()) return false;
    // The byte arguments have no bits 15 to 8, so on 4-byte flash A31 to A24 go out as 0x00:
    // the mark always lies in the first 16 MiB.
    return isp::programPage(
        {address, flag1, flag2, userMode ? kUserModeMark : kOtherModeMark});
}

}  // namespace Tolvar
