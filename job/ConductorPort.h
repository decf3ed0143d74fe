#pragma once

// The chip port over ManagedConductor, for a hub the caller has opened.

#include <cstdint>

#include "conductor/ManagedConductor.h"
#include "job/ChipPort.h"
#include "platform/CallingConvention.h"

namespace Tolvar::job {

struct ConductorPortOptions {
    uint32_t hubInstance = 0;  ///< for hubPresent(): opened again with OpenDevice
    int32_t speed = 0;         ///< I2C speed code, set again before each re-open
    bool checked = true;       ///< false: only the conductor's own operations
};

class TOLVAR_API ConductorPort final : public ChipPort {
public:
    ConductorPort(ManagedConductor& conductor, ConductorPortOptions options);

    PrepareResult prepare(const ChipSetup& setup) override;
    PortResult eraseBank(uint32_t bank) override;
    ProgramResult programPages(uint64_t address, std::span<const uint8_t> bytes, const AfterPage& afterPage) override;
    CrcResult crc(uint64_t first, uint64_t last) override;
    PortResult writeModeMark(uint64_t address) override;
    PortResult setProtection(bool on) override;
    PortResult reset() override;
    bool hubPresent() override;
    bool useSeedPageWrites() override;
    LinkReport link() const override { return link_; }

private:
    ManagedConductor& mc_;
    ConductorPortOptions options_;
    LinkReport link_;
};

}  // namespace Tolvar::job
