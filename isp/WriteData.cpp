#include <cstddef>

#include "conductor/ManagedConductor.h"
#include "isp/PageProgram.h"
#include "isp/RegisterAccess.h"

namespace Tolvar {

namespace {

constexpr size_t kPageSize = 256;

}  // namespace

bool ManagedConductor::WriteData(int32_t startAddress1, int32_t startAddress2,
                                 int32_t startAddress3, std::span<const uint8_t> BufArray) {
    if (!isp::hubReady()) return false;
    // A page is always 256 bytes; a shorter buffer is refused rather than read past its end.
    if (BufArray.size() < kPageSize) return false;
    return isp::programPage(
        {startAddress1, startAddress2, startAddress3, BufArray.first(kPageSize)});
}

}  // namespace Tolvar
