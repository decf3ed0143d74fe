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
    // Code 2 gives 1000; code 4 lies past the table and gives 100.
    return speed < std::size(kRates) ? kRates[speed] : kRates[0];
}

}  // namespace

RHSIM_EXPORT HubBool TOLVAR_CDECL RH_InitLib() {
    return world().call(&RhSimCallCounts::RH_InitLib, [](World& w) {
        std::string error;
        // On failure initialised is left untouched, and the same message goes to lastError and to
        // reportError.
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
        // Ending a session that was not started fails without reaching shutDown.
        if (!w.initialised) return kFalse;
        // A state that could not be saved makes the session's end fail, after stderr said why.
        return w.shutDown() ? kTrue : kFalse;
    });
}

RHSIM_EXPORT HubBool TOLVAR_CDECL RH_ConfigLog2(HubBool enable, int32_t reserved) {
    // The vendor's own log has no counterpart here; the simulator's log is configured.
    (void)enable;
    (void)reserved;
    // Succeeds before RH_InitLib too, since initialised is not consulted.
    return world().call(&RhSimCallCounts::RH_ConfigLog2, [](World&) { return kTrue; });
}

RHSIM_EXPORT HubBool TOLVAR_CDECL RH_ListAllHubDev(void** list, uint32_t* count) {
    return world().call(&RhSimCallCounts::RH_ListAllHubDev, [&](World& w) {
        // A refused call leaves the host's list and count unwritten and charges no latency.
        if (!w.initialised || !list || !count) return kFalse;
        w.chargeLatency();
        w.refreshBench();
        std::vector<const HubSettings*> present;
        // Only hubs that are present get a record, so the count can be lower than the number of
        // configured hubs. The pointers refer into w.hubs and are needed just until the records
        // are built.
        for (HubRuntime& h : w.hubs) {
            if (w.present(h)) present.push_back(&h.settings);
        }
        auto records = buildDeviceList(present);
        *list = records.get();
        *count = static_cast<uint32_t>(present.size());
        // The world keeps ownership, keyed by the address the host received, which is how
        // RH_FreeDevList finds the entry again. std::move is only a cast here, so get() still
        // yields the address whichever argument is evaluated first.
        w.lists.emplace(records.get(), std::move(records));
        return kTrue;
    });
}

RHSIM_EXPORT void TOLVAR_CDECL RH_FreeDevList(void* list) {
    world().call(&RhSimCallCounts::RH_FreeDevList, [&](World& w) {
        // Null is ignored without a note. Erasing the entry destroys its owner and with it the
        // records; an unknown address erases nothing and is only noted.
        if (list && w.lists.erase(list) == 0) w.note(0, "RH_FreeDevList of a list it never handed out");
        return 0;
    });
}

RHSIM_EXPORT HubHandle TOLVAR_CDECL RH_OpenHub(uint32_t deviceInstance) {
    // The return type is spelled out because nullptr and the result of openHub would otherwise
    // deduce different types.
    return world().call(&RhSimCallCounts::RH_OpenHub, [&](World& w) -> HubHandle {
        if (!w.initialised) return nullptr;
        w.chargeLatency();
        HubRuntime* hub = w.hubByInst(deviceInstance);
        if (!hub) return nullptr;
        w.hubCall(*hub);
        w.refreshBench();
        // Tested before the fault counter, so opening an absent hub does not use up one of the
        // configured failures.
        if (!w.present(*hub)) {
            w.note(deviceInstance, "open fails: the hub is not plugged in");
            return nullptr;
        }
        FaultState& f = w.faultsOf(*hub);
        // With openFailures at 2, the first two opens that get this far fail as 1 of 2 and 2 of 2,
        // and the third goes through. The counter lives in the hub's fault state, so it carries
        // over between calls.
        if (f.opensFailed < f.settings.openFailures) {
            ++f.opensFailed;
            w.note(deviceInstance, "open fails (fault " + std::to_string(f.opensFailed) + " of " +
                                       std::to_string(f.settings.openFailures) + ")");
            return nullptr;
        }
        return w.openHub(*hub);
    });
}

RHSIM_EXPORT void TOLVAR_CDECL RH_CloseDev(void* handle) {
    world().call(&RhSimCallCounts::RH_CloseDev, [&](World& w) {
        if (!w.initialised) return 0;
        w.chargeLatency();
        // Looked up before closeHandle, while the entry still tells which hub it belongs to. An
        // unknown handle skips hubCall but still goes to closeHandle, whose refusal is noted.
        const auto known = w.handles.find(handle);
        if (known != w.handles.end()) w.hubCall(w.hubs[known->second->hub]);
        // The last handle of this process on a hub leaves it: its state goes to the state
        // folder, and another process may open it.
        if (!w.closeHandle(handle)) w.note(0, "RH_CloseDev of a handle that is not open");
        return 0;
    });
}

RHSIM_EXPORT uint32_t TOLVAR_CDECL RH_ChangeMCUClk(uint8_t mode) {
    (void)mode;
    return world().call(&RhSimCallCounts::RH_ChangeMCUClk, [](World& w) -> uint32_t {
        if (!w.initialised) return 1;
        w.chargeLatency();
        // No handle is passed, so the answer comes from the world's own faults, not from those of
        // one hub. Here 0 means success, unlike the HubBool entry points.
        return w.faults.disconnected ? 1 : 0;
    });
}

RHSIM_EXPORT uint32_t TOLVAR_CDECL RH_I2CConfig(HubHandle hub, uint8_t slave, uint8_t mode,
                                                uint8_t speed) {
    (void)mode;
    return world().call(&RhSimCallCounts::RH_I2CConfig, [&](World& w) -> uint32_t {
        if (!w.initialised) return kI2cNotInitialised;
        // Only a handle of the Hub kind is accepted; others end as kI2cBadHandle before any
        // latency is charged.
        Handle* h = w.handle(hub, Handle::Kind::Hub);
        if (!h) return kI2cBadHandle;
        w.chargeLatency();
        HubRuntime& runtime = w.hubs[h->hub];
        w.hubCall(runtime);
        if (!w.alive(*h)) return kI2cDisconnected;
        const uint32_t inst = runtime.settings.inst;
        FaultState& f = w.faultsOf(runtime);
        // A failure injected here returns before the handle is touched, so an earlier set-up stays
        // in force.
        if (f.configsFailed < f.settings.i2cConfigFailures) {
            ++f.configsFailed;
            w.note(inst, "I2C set-up fails (fault)");
            return kI2cTransferFailed;
        }
        // The set-up is stored on the handle, not on the hub, so two handles on one hub each keep
        // their own slave and rate.
        h->configured = true;
        h->slave = slave;
        h->busKhz = busKhzOf(speed);
        // An unknown code is noted but still succeeds: code 7 runs at 100 kHz. The bound must
        // match the last index of the table in busKhzOf.
        if (speed > 3) w.note(inst, "I2C speed code " + std::to_string(speed) + " unknown: 100 kHz");
        return kI2cOk;
    });
}

// A new entry point needs its own line here, or its definition goes unchecked.
RHSIM_CHECK_SIGNATURE(RH_InitLib);
RHSIM_CHECK_SIGNATURE(RH_UnInitLib);
RHSIM_CHECK_SIGNATURE(RH_ConfigLog2);
RHSIM_CHECK_SIGNATURE(RH_ListAllHubDev);
RHSIM_CHECK_SIGNATURE(RH_FreeDevList);
RHSIM_CHECK_SIGNATURE(RH_OpenHub);
RHSIM_CHECK_SIGNATURE(RH_CloseDev);
RHSIM_CHECK_SIGNATURE(RH_ChangeMCUClk);
RHSIM_CHECK_SIGNATURE(RH_I2CConfig);
