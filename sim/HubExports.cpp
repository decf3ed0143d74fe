// The entry points for the library's life cycle, the device list, opening and closing hubs,
// and the hub's I2C master set-up.

#include <iterator>

#include "sim/DeviceList.h"
#include "sim/Exports.h"

using namespace RhSim;

namespace {

/// Bus rates of the I2C speed codes; another code runs at the slowest.
uint32_t busKhzOf(uint8_t speed) {
    constexpr uint32_t kRates[] = {100, 400, 1000, 3400};
    return speed < std::size(kRates) ? kRates[speed] : kRates[0];
}

}  // namespace

RHSIM_EXPORT HubBool TOLVAR_CDECL RH_InitLib() {
    return world().call(&RhSimCallCounts::RH_InitLib, [](World& w) {
        std::string error;
        if (!w.ensureConfigured(error)) {
            w.lastError = error;
            reportError(error);
            return kFalse;
        }
        w.initialised = true;
        return kTrue;
    });
}

RHSIM_EXPORT HubBool TOLVAR_CDECL RH_UnInitLib() {
    return world().call(&RhSimCallCounts::RH_UnInitLib, [](World& w) {
        if (!w.initialised) return kFalse;
        w.shutDown();
        return kTrue;
    });
}

RHSIM_EXPORT HubBool TOLVAR_CDECL RH_ConfigLog2(HubBool enable, int32_t reserved) {
    // The vendor's own log has no counterpart here; the simulator's log is configured.
    (void)enable;
    (void)reserved;
    return world().call(&RhSimCallCounts::RH_ConfigLog2, [](World&) { return kTrue; });
}

RHSIM_EXPORT HubBool TOLVAR_CDECL RH_ListAllHubDev(void** list, uint32_t* count) {
    return world().call(&RhSimCallCounts::RH_ListAllHubDev, [&](World& w) {
        if (!w.initialised || !list || !count) return kFalse;
        w.chargeLatency();
        std::vector<const HubSettings*> present;
        if (!w.faults.disconnected) {
            for (const HubRuntime& h : w.hubs) present.push_back(&h.settings);
        }
        auto records = buildDeviceList(present);
        *list = records.get();
        *count = static_cast<uint32_t>(present.size());
        w.lists.emplace(records.get(), std::move(records));
        return kTrue;
    });
}

RHSIM_EXPORT void TOLVAR_CDECL RH_FreeDevList(void* list) {
    world().call(&RhSimCallCounts::RH_FreeDevList, [&](World& w) {
        if (list && w.lists.erase(list) == 0) w.note(0, "RH_FreeDevList of a list it never handed out");
        return 0;
    });
}

RHSIM_EXPORT HubHandle TOLVAR_CDECL RH_OpenHub(uint32_t deviceInstance) {
    return world().call(&RhSimCallCounts::RH_OpenHub, [&](World& w) -> HubHandle {
        if (!w.initialised) return nullptr;
        w.chargeLatency();
        HubRuntime* hub = w.faults.disconnected ? nullptr : w.hubByInst(deviceInstance);
        if (!hub) return nullptr;
        if (w.faults.opensFailed < w.faults.settings.openFailures) {
            ++w.faults.opensFailed;
            w.note(deviceInstance, "open fails (fault " + std::to_string(w.faults.opensFailed) +
                                       " of " + std::to_string(w.faults.settings.openFailures) + ")");
            return nullptr;
        }
        if (!w.ensureLoaded(*hub)) return nullptr;
        return w.openHandle(Handle::Kind::Hub, static_cast<size_t>(hub - w.hubs.data()));
    });
}

RHSIM_EXPORT void TOLVAR_CDECL RH_CloseDev(void* handle) {
    world().call(&RhSimCallCounts::RH_CloseDev, [&](World& w) {
        if (!w.initialised) return 0;
        w.chargeLatency();
        Handle* hub = w.handle(handle, Handle::Kind::Hub);
        const size_t index = hub ? hub->hub : 0;
        if (!w.closeHandle(handle)) {
            w.note(0, "RH_CloseDev of a handle that is not open");
            return 0;
        }
        // Closing a hub is where a host leaves it: its state goes to the state folder.
        if (hub) w.save(w.hubs[index]);
        return 0;
    });
}

RHSIM_EXPORT uint32_t TOLVAR_CDECL RH_ChangeMCUClk(uint8_t mode) {
    (void)mode;
    return world().call(&RhSimCallCounts::RH_ChangeMCUClk, [](World& w) -> uint32_t {
        if (!w.initialised) return 1;
        w.chargeLatency();
        return w.faults.disconnected ? 1 : 0;
    });
}

RHSIM_EXPORT uint32_t TOLVAR_CDECL RH_I2CConfig(HubHandle hub, uint8_t slave, uint8_t mode,
                                                uint8_t speed) {
    (void)mode;
    return world().call(&RhSimCallCounts::RH_I2CConfig, [&](World& w) -> uint32_t {
        if (!w.initialised) return kI2cNotInitialised;
        Handle* h = w.handle(hub, Handle::Kind::Hub);
        if (!h) return kI2cBadHandle;
        w.chargeLatency();
        if (w.faults.disconnected) return kI2cDisconnected;
        const uint32_t inst = w.hubs[h->hub].settings.inst;
        if (w.faults.configsFailed < w.faults.settings.i2cConfigFailures) {
            ++w.faults.configsFailed;
            w.note(inst, "I2C set-up fails (fault)");
            return kI2cTransferFailed;
        }
        h->configured = true;
        h->slave = slave;
        h->busKhz = busKhzOf(speed);
        if (speed > 3) w.note(inst, "I2C speed code " + std::to_string(speed) + " unknown: 100 kHz");
        return kI2cOk;
    });
}

RHSIM_CHECK_SIGNATURE(RH_InitLib);
RHSIM_CHECK_SIGNATURE(RH_UnInitLib);
RHSIM_CHECK_SIGNATURE(RH_ConfigLog2);
RHSIM_CHECK_SIGNATURE(RH_ListAllHubDev);
RHSIM_CHECK_SIGNATURE(RH_FreeDevList);
RHSIM_CHECK_SIGNATURE(RH_OpenHub);
RHSIM_CHECK_SIGNATURE(RH_CloseDev);
RHSIM_CHECK_SIGNATURE(RH_ChangeMCUClk);
RHSIM_CHECK_SIGNATURE(RH_I2CConfig);
