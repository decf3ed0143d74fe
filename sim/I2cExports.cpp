// Register traffic with the chip behind a hub: RH_I2CWrite and RH_I2CRead. Each access costs a
// USB round trip and its bytes' time on the I2C bus; the faults for single accesses and for
// bursts strike here, before the chip sees anything.

#include <vector>

#include "sim/ChipRegisters.h"
#include "sim/Exports.h"

using namespace RhSim;

namespace {

constexpr size_t kPageBufferSize = 256;

struct Access {
    Handle* handle = nullptr;
    HubRuntime* hub = nullptr;
};

/// Checks one access up to the chip; on failure `result` says why.
Access beginAccess(World& w, HubHandle hubHandle, uint32_t reg, const uint8_t* data,
                   uint16_t length, size_t busBytes, uint32_t& result) {
    Access a;
    if (!w.initialised) { result = kI2cNotInitialised; return {}; }
    a.handle = w.handle(hubHandle, Handle::Kind::Hub);
    if (!a.handle) { result = kI2cBadHandle; return {}; }
    w.chargeLatency();
    w.hubCall(w.hubs[a.handle->hub]);
    if (!w.alive(*a.handle)) { result = kI2cDisconnected; return {}; }
    // Bytes beyond the first go to the following registers, except on the page-data register,
    // which takes them all.
    const bool fitsRegisters = reg == reg::kPageData || length - 1u <= 0xFFu - reg;
    if (!data || length == 0 || reg > 0xFF || !fitsRegisters) { result = kI2cBadArgument; return {}; }
    a.hub = &w.hubs[a.handle->hub];
    const bool answers = a.handle->configured && a.handle->slave == Tolvar::hublib::kChipSlaveAddress &&
                         a.hub->chip;
    // Only the address byte goes out when no slave acknowledges it.
    w.chargeBus(*a.handle, answers ? busBytes : 1);
    if (!answers) { result = kI2cNoAnswer; return {}; }
    FaultState& f = w.faultsOf(*a.hub);
    if (length == 1 && f.roll(f.settings.accessFailureRate)) {
        w.note(a.hub->settings.inst, "access to " + hex(reg) + " fails (fault)");
        result = kI2cTransferFailed;
        return {};
    }
    result = f.settings.successCode;
    return a;
}

/// The page data as it reaches the chip; false when the burst is lost on the way.
bool deliverBurst(World& w, HubRuntime& hub, std::vector<uint8_t>& bytes) {
    if (bytes.size() < 2) return true;
    const uint32_t inst = hub.settings.inst;
    FaultState& f = w.faultsOf(hub);
    if (f.roll(f.settings.burstDropRate)) {
        w.note(inst, "burst of " + std::to_string(bytes.size()) + " bytes lost (fault)");
        return false;
    }
    if (f.roll(f.settings.burstCorruptRate)) {
        const size_t at = std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(f.dice);
        bytes[at] ^= 0x5A;
        w.note(inst, "burst byte " + std::to_string(at) + " corrupted (fault)");
    }
    return true;
}

/// Saves the hub's state after a chip reset, the end of a host's job on the chip.
void saveAfterReset(World& w, HubRuntime& hub) {
    if (hub.chip->resets() == hub.savedResets) return;
    hub.savedResets = hub.chip->resets();
    w.save(hub);
}

}  // namespace

RHSIM_EXPORT uint32_t TOLVAR_CDECL RH_I2CWrite(HubHandle hub, uint32_t reg, uint8_t* data,
                                               uint16_t length) {
    return world().call(&RhSimCallCounts::RH_I2CWrite, [&](World& w) -> uint32_t {
        uint32_t result = kI2cOk;
        // Slave address, register number, then the data bytes.
        const Access a = beginAccess(w, hub, reg, data, length, size_t{length} + 2, result);
        if (!a.hub) return result;
        if (reg == reg::kPageData && length > kPageBufferSize) return kI2cBadArgument;
        w.env.stats.bytesWritten += length;
        Chip& chip = *a.hub->chip;
        if (reg == reg::kPageData) {
            std::vector<uint8_t> bytes(data, data + length);
            if (deliverBurst(w, *a.hub, bytes)) chip.writePageData(bytes);
        } else {
            for (uint16_t i = 0; i < length; ++i) chip.write(static_cast<uint8_t>(reg + i), data[i]);
        }
        saveAfterReset(w, *a.hub);
        return result;
    });
}

RHSIM_EXPORT uint32_t TOLVAR_CDECL RH_I2CRead(HubHandle hub, uint32_t reg, uint8_t* data,
                                              uint16_t length) {
    return world().call(&RhSimCallCounts::RH_I2CRead, [&](World& w) -> uint32_t {
        uint32_t result = kI2cOk;
        // Slave address and register number, a repeated start with the address, the data.
        const Access a = beginAccess(w, hub, reg, data, length, size_t{length} + 3, result);
        if (!a.hub) return result;
        w.env.stats.bytesRead += length;
        for (uint16_t i = 0; i < length; ++i) data[i] = a.hub->chip->read(static_cast<uint8_t>(reg + i));
        return result;
    });
}

RHSIM_CHECK_SIGNATURE(RH_I2CWrite);
RHSIM_CHECK_SIGNATURE(RH_I2CRead);
