#pragma once

// The chip port over ManagedConductor, as the flash engine uses it in production. The chip is
// prepared with the conductor's own operations, whose traffic stays exactly theirs. Then, on
// the checked path, every request goes over a checked register session (CheckedChip): access
// results looked at, set-ups read back, pages in the lean sequence. On the seed path every
// request is one of the conductor's own operations, as the tool made them before the engine.

#include <cstdint>
#include <functional>

#include "conductor/ManagedConductor.h"
#include "job/CheckedChip.h"
#include "job/ChipPort.h"
#include "job/Jobs.h"

namespace Tolvar::job {

class ConductorPort final : public ChipPort {
public:
    /// Over `conductor`, whose hub `options.hubInstance` the caller has opened (OpenDevice
    /// returned 0).
    ConductorPort(ManagedConductor& conductor, ConductorPortOptions options);

    PrepareResult prepare(const ChipSetup& setup) override;
    PortResult eraseBank(uint32_t bank) override;
    ProgramResult programPages(uint64_t address, std::span<const uint8_t> bytes,
                               const AfterPage& afterPage) override;
    CrcResult crc(uint64_t first, uint64_t last) override;
    PortResult writeModeMark(uint64_t address) override;
    PortResult setProtection(bool on) override;
    PortResult reset() override;
    /// Sets the speed again and opens the hub again: true unless it does not open (the I2C
    /// set-up failing still counts as there). Forgets every register the port knew.
    bool hubPresent() override;
    bool useSeedPageWrites() override;
    LinkReport link() const override;

    /// For a caller that is no flash engine job (a job watches its own stop request): once
    /// `stopRequested` answers true, a wait inside a request ends that request as Stopped (a
    /// preparation as Interrupted), the chip left as the wait found it. It is asked at least
    /// every 100 ms while a wait sleeps. The reset is not cut short.
    void stopOn(std::function<bool()> stopRequested) { stopRequested_ = std::move(stopRequested); }

private:
    /// Runs `request` with its waits looking at the stop request, if the options give one;
    /// a stop makes it `stopped`.
    template <typename Result, typename Request>
    Result stoppable(const Request& request, Result stopped);
    PrepareResult prepareOnce(const ChipSetup& setup);
    PortResult eraseBankNow(uint32_t bank);
    ProgramResult programPagesNow(uint64_t address, std::span<const uint8_t> bytes, const AfterPage& afterPage);
    CrcResult crcNow(uint64_t first, uint64_t last);
    PortResult writeModeMarkNow(uint64_t address);
    PortResult setProtectionNow(bool on);
    /// A conductor operation reported failure: Gone when the hub no longer opens.
    PortResult seedFailed(std::string detail);
    ProgramResult seedPages(uint64_t address, std::span<const uint8_t> bytes,
                            const AfterPage& afterPage);
    /// The request's flash range lies within what the part's addresses reach.
    bool addressable(uint64_t last) const;
    PortResult outOfReach(const std::string& what) const;
    /// A preparation step failed: NoDevice when the hub is `gone` or no longer opens, else
    /// DeviceFault with `message`.
    PrepareResult notEntered(Step step, const std::string& doing, Wording message,
                             bool gone = false);

    ManagedConductor& conductor_;
    ConductorPortOptions options_;
    LinkReport report_;
    CheckedChip chip_;
    ChipSetup setup_;
    bool seedPages_;
    std::function<bool()> stopRequested_;
};

}  // namespace Tolvar::job
