/*
 * Reads and rewrites protection registers over one session held as long as the object, with the
 * variant's traits deciding clearing and reselection.
 */
#include "variants/ProtectionRegisters.h"

namespace Tolvar::variants {

void ProtectionRegisters::beforeRead() {
    if (traits_.clearBeforeEachProtectionRead) session_.clearReceivingByte();
}

uint8_t ProtectionRegisters::readIndirect(IndirectRegister reg) {
    select(session_, reg);
    // Follows the selection writes, so none of them comes between the clearing and the read.
    beforeRead();
    return session_.read(kIndirectData);
}

void ProtectionRegisters::writeBackIndirect(IndirectRegister reg, uint8_t value) {
    selectAgain(session_, reg, traits_.writeBackSelection);
    session_.write(kIndirectData, value);
}

uint8_t ProtectionRegisters::readModifyWriteIndirect(IndirectRegister reg, uint8_t keep,
                                                     uint8_t set) {
    const uint8_t value = readIndirect(reg);
    // With keep 0xF0 and set 0x01, 0xA7 goes back as 0xA1.
    writeBackIndirect(reg, static_cast<uint8_t>((value & keep) | set));
    return value;
}

uint8_t ProtectionRegisters::readModifyWrite(uint8_t reg, uint8_t keep, uint8_t set) {
    beforeRead();
    return session_.readModifyWrite(reg, keep, set);
}

}  // namespace Tolvar::variants
