/*
 * Carries one operation's register traffic to the chip through the bound hub functions. Reads land
 * in one shared receiving byte, which poll then tests, and successive polls in a session draw down
 * the same retry budget.
 */
#include "isp/RegisterAccess.h"

#include <algorithm>
#include <string>

#include "diag/Trace.h"
#include "platform/Sleep.h"

namespace Tolvar::isp {

RegisterSession::RegisterSession()
    : state_(detail::state()), budget_(detail::ConductorState::RetryCount) {}

void RegisterSession::write(uint8_t reg, uint8_t value) {
    writeByte_ = value;
    state_.fn.fn_RH_I2CWrite(state_.pDev, reg, &writeByte_, 1);
}

uint8_t RegisterSession::read(uint8_t reg) {
    state_.fn.fn_RH_I2CRead(state_.pDev, reg, &receivingByte_, 1);
    return receivingByte_;
}

void RegisterSession::burst(std::span<const uint8_t> bytes) {
    // The hub library takes a mutable pointer; it gets a copy, never the caller's buffer.
    const size_t length = std::min(bytes.size(), burstBuffer_.size());
    std::copy_n(bytes.begin(), length, burstBuffer_.begin());
    state_.fn.fn_RH_I2CWrite(state_.pDev, kDataRegister, burstBuffer_.data(),
                             static_cast<uint16_t>(length));
}

uint8_t RegisterSession::readModifyWrite(uint8_t reg, uint8_t keep, uint8_t set) {
    const uint8_t value = read(reg);
    // With keep 0xFF and set 0x04, a read of 0x80 writes back 0x84.
    write(reg, static_cast<uint8_t>((value & keep) | set));
    return value;
}

bool RegisterSession::poll(const StatusPoll& poll) {
    // With mask 0x04 and waitWhileSet true, 0x84 keeps waiting and 0x80 ends the wait.
    auto waiting = [&] { return ((receivingByte_ & poll.mask) != 0) == poll.waitWhileSet; };
    // This first read costs no budget, so a bit that has already settled succeeds without a sleep.
    read(poll.reg);
    while (waiting()) {
        platform::sleepMilliseconds(poll.sleepMs);
        read(poll.reg);
        if (poll.trace) diag::trace(poll.trace + std::to_string(budget_));
        if (--budget_ <= 0) return false;
    }
    return true;
}

}  // namespace Tolvar::isp
