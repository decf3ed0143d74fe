/*
 * Turns an indirect register number into ordered writes on the caller's session; what a byte sent
 * to 0xF5 means depends on the writes before it.
 */
#include "variants/IndirectRegister.h"

#include "isp/RegisterAccess.h"

namespace Tolvar::variants {

void select(isp::RegisterSession& session, IndirectRegister reg) {
    session.write(kIndirectSelect, kIndirectHighNext);
    session.write(kIndirectData, reg.high);
    session.write(kIndirectSelect, reg.low);
}

void selectAgain(isp::RegisterSession& session, IndirectRegister reg, Reselection how) {
    if (how == Reselection::Full) {
        select(session, reg);
    } else {
        // Relies on the last full selection having used the same high byte.
        session.write(kIndirectSelect, reg.low);
    }
}

void writeIndirect(isp::RegisterSession& session, IndirectRegister reg, uint8_t value) {
    select(session, reg);
    session.write(kIndirectData, value);
}

}  // namespace Tolvar::variants
