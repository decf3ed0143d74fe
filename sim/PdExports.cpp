// The PD device behind a hub: opening it, its GPIOs, its firmware version, and the firmware
// update, which reports its progress from a worker thread while the caller waits.

#include <thread>

#include "sim/Exports.h"
#include "sim/Firmware.h"

using namespace RhSim;

namespace {

// Must divide 100 evenly, or the loop in runUpdate would step past its final report of 100.
constexpr int kProgressStep = 10;

/// The PD device a live handle names, or null.
PdState* pdOf(World& w, PdHandle pd, HubRuntime** hubOut = nullptr) {
    // Without an initialised library there is no handle lookup, no latency and no count against
    // the hub.
    if (!w.initialised) return nullptr;
    Handle* h = w.handle(pd, Handle::Kind::Pd);
    if (!h) return nullptr;
    w.chargeLatency();
    HubRuntime& hub = w.hubs[h->hub];
    w.hubCall(hub);
    // Asked after hubCall, so the answer is about the hub as this very call leaves it.
    if (!w.alive(*h)) return nullptr;
    if (hubOut) *hubOut = &hub;
    // The device is not tested for here: RH_OpenPDByHub gives out no handle on a hub that has
    // none. The pointer is into the world, so use it only under the lock.
    return &*hub.pd;
}

/// Reports 0, 10, ... 100 through `progress`, spread over the update's time. False when the
/// update fails on the way (fault), after reporting the progress it reached.
bool runUpdate(const SimClock& clock, double updateMs, int failAt, ProgressFunction progress) {
    // Written by the worker and read by the caller without a lock; the join in between makes that
    // sound.
    bool ok = true;
    std::thread worker([&] {
        for (int p = 0; p <= 100; p += kProgressStep) {
            // The report of 0 comes at once, then ten equal pauses make up the whole time: an
            // update of 3000 ms reports every 300 modelled ms.
            if (p > 0) clock.pause(updateMs * kProgressStep / 100.0);
            if (progress) progress(p);
            // Tested after the report, so the host sees the step at which it fails. With `failAt`
            // 25 it reports 0, 10, 20 and 30, then stops; a negative `failAt` lets the update
            // finish.
            if (failAt >= 0 && p >= failAt) {
                ok = false;
                return;
            }
        }
    });
    worker.join();
    return ok;
}

}  // namespace

RHSIM_EXPORT PdHandle TOLVAR_CDECL RH_OpenPDByHub(HubHandle hub, uint8_t address) {
    return world().call(&RhSimCallCounts::RH_OpenPDByHub, [&](World& w) -> PdHandle {
        if (!w.initialised) return nullptr;
        Handle* h = w.handle(hub, Handle::Kind::Hub);
        if (!h) return nullptr;
        w.chargeLatency();
        HubRuntime& runtime = w.hubs[h->hub];
        w.hubCall(runtime);
        // The PD device is tested for here, once, and the functions that take a PD handle rely on
        // it.
        if (!w.alive(*h) || !runtime.pd) return nullptr;
        if (address != Tolvar::hublib::kPdAddress) {
            w.note(runtime.settings.inst, "no PD device answers at " + hex(address));
            return nullptr;
        }
        return w.openPd(*h);
    });
}

RHSIM_EXPORT HubBool TOLVAR_CDECL RH_SetGPIO(PdHandle pd, int32_t index, HubBool direction,
                                             HubBool level) {
    return world().call(&RhSimCallCounts::RH_SetGPIO, [&](World& w) {
        PdState* state = pdOf(w, pd);
        // The sign is tested before the cast, which would turn -1 into a huge index. A device
        // configured with 0 GPIOs refuses every index.
        if (!state || index < 0 || static_cast<size_t>(index) >= state->gpio.size()) return kFalse;
        state->gpio[static_cast<size_t>(index)] = {direction != 0, level != 0};
        state->dirty = true;
        return kTrue;
    });
}

RHSIM_EXPORT HubBool TOLVAR_CDECL RH_ReadDevVersion(PdHandle pd, uint16_t* version) {
    return world().call(&RhSimCallCounts::RH_ReadDevVersion, [&](World& w) {
        PdState* state = pdOf(w, pd);
        // A null `version` is refused only after pdOf, so the call still costs its latency.
        if (!state || !version) return kFalse;
        *version = state->version;
        return kTrue;
    });
}

RHSIM_EXPORT HubBool TOLVAR_CDECL RH_ReadBinVersion(PdHandle pd, const char* path,
                                                    uint16_t* version) {
    return world().call(&RhSimCallCounts::RH_ReadBinVersion, [&](World& w) {
        HubRuntime* hub = nullptr;
        // pdOf stands first because it fills `hub`, which is used below; a null path or version is
        // refused before the file is read.
        if (!pdOf(w, pd, &hub) || !path || !version) return kFalse;
        const uint32_t inst = hub->settings.inst;
        std::string error;
        const auto image = readFirmwareFile(std::filesystem::path(path), error);
        if (!image) {
            w.note(inst, "firmware file refused: " + error);
            return kFalse;
        }
        *version = image->version;
        return kTrue;
    });
}

RHSIM_EXPORT HubBool TOLVAR_CDECL RH_UpdateDev(PdHandle pd, const char* path,
                                               ProgressFunction progress) {
    // Checked under the lock; the update itself runs without it, so the host's progress
    // function may call back into the library.
    World& w = world();
    std::optional<FirmwareImage> image;
    SimClock clock;
    double updateMs = 0;
    int failAt = -1;
    const bool ready = w.call(&RhSimCallCounts::RH_UpdateDev, [&](World& wl) {
        HubRuntime* hub = nullptr;
        if (!pdOf(wl, pd, &hub) || !path) return false;
        const uint32_t inst = hub->settings.inst;
        std::string error;
        image = readFirmwareFile(std::filesystem::path(path), error);
        if (!image) {
            wl.note(inst, "PD update refused: " + error);
            return false;
        }
        // Copied out with the image, the duration and the fault, so the unlocked part does not
        // touch a world that another call may be changing.
        clock = wl.env.clock;
        updateMs = wl.env.timing.pdUpdateMs;
        failAt = wl.faultsOf(*hub).settings.pdUpdateFailAt;
        // Counted before the update runs, so one that fails on the way still adds its full time.
        wl.env.stats.idealMs += updateMs;
        return true;
    });
    if (!ready) return kFalse;
    const bool updated = w.guarded<bool>([&] { return runUpdate(clock, updateMs, failAt, progress); });
    // The device keeps its old version when the update fails.
    if (!updated) return kFalse;
    std::lock_guard lock(w.mutex);
    return w.guarded<HubBool>([&] {
        // Looked up afresh, since references from the first locked part may no longer be valid.
        Handle* h = w.handle(pd, Handle::Kind::Pd);
        // The world was rebuilt, or the hub unplugged, meanwhile.
        if (!h || !w.alive(*h)) return kFalse;
        HubRuntime& hub = w.hubs[h->hub];
        hub.pd->version = image->version;
        hub.pd->dirty = true;
        // Saved at once, whereas RH_SetGPIO only marks its change as dirty.
        w.save(hub);
        return kTrue;
    });
}

RHSIM_CHECK_SIGNATURE(RH_OpenPDByHub);
RHSIM_CHECK_SIGNATURE(RH_SetGPIO);
RHSIM_CHECK_SIGNATURE(RH_UpdateDev);
RHSIM_CHECK_SIGNATURE(RH_ReadDevVersion);
RHSIM_CHECK_SIGNATURE(RH_ReadBinVersion);
