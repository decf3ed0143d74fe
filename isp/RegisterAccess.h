#pragma once

// Register traffic with the chip behind the open hub. Every flash operation and every variant
// sequence talks to the chip only through a RegisterSession: one per operation call, holding
// the call's write byte, its receiving byte and its status-poll budget.

#include <array>
#include <cstdint>
#include <span>

#include "conductor/ConductorState.h"
#include "isp/StatusPoll.h"

namespace Tolvar::isp {

/// The register that takes the data bytes of a page write or a mode mark.
inline constexpr uint8_t kDataRegister = 0x70;

class RegisterSession {
public:
    /// Starts an operation call: receiving byte 0, budget loaded from RetryCount.
    RegisterSession();

    /// Writes one byte to a register. The hub library's result is ignored: a failed access
    /// neither stops nor shortens an operation.
    void write(uint8_t reg, uint8_t value);

    /// Reads one byte of a register into the receiving byte and returns what it holds then; a
    /// read that fails leaves the previous value in place.
    uint8_t read(uint8_t reg);

    /// Writes all of `bytes` to the data register in one access.
    void burst(std::span<const uint8_t> bytes);

    /// Reads `reg`, then writes back `(value & keep) | set`; returns the value read.
    uint8_t readModifyWrite(uint8_t reg, uint8_t keep, uint8_t set);

    /// Waits for the bit of `poll` to leave its waiting state. Each further read costs one
    /// unit of the call's budget; false when the budget runs out (the last read is then not
    /// examined).
    bool poll(const StatusPoll& poll);

    /// Sets the receiving byte to 0, for sequences that clear it before a read.
    void clearReceivingByte() { receivingByte_ = 0; }

    int32_t budget() const { return budget_; }

private:
    detail::ConductorState& state_;
    uint8_t writeByte_ = 0;
    uint8_t receivingByte_ = 0;
    int32_t budget_;
    std::array<uint8_t, 256> burstBuffer_{};
};

/// True when register traffic may go out: the library is bound and a hub is open under it.
inline bool hubReady() { return detail::state().hubOpen(); }

}  // namespace Tolvar::isp
