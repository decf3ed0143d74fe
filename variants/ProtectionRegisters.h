#pragma once

// Register access for the hardware-protection release, under the rules of one chip variant:
// how an indirect register is selected again before its write-back, and whether each read
// starts from a cleared receiving byte.

#include <cstdint>

#include "isp/RegisterAccess.h"
#include "variants/IndirectRegister.h"
#include "variants/VariantTraits.h"

namespace Tolvar::variants {

class ProtectionRegisters {
public:
    explicit ProtectionRegisters(const VariantTraits& traits) : traits_(traits) {}

    /// Selects `reg` and reads it.
    uint8_t readIndirect(IndirectRegister reg);

    /// Selects `reg` again, as the variant does, and writes `value` to it.
    void writeBackIndirect(IndirectRegister reg, uint8_t value);

    /// Reads `reg` and writes it back as `(value & keep) | set`; returns the value read.
    uint8_t readModifyWriteIndirect(IndirectRegister reg, uint8_t keep, uint8_t set);

    /// The same for an ISP register.
    uint8_t readModifyWrite(uint8_t reg, uint8_t keep, uint8_t set);

private:
    void beforeRead();

    const VariantTraits& traits_;
    isp::RegisterSession session_;
};

}  // namespace Tolvar::variants
