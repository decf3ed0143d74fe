#pragma once

// The simulated world: the configuration in force, the hubs with their chips and PD devices,
// the open handles, the library's init state, the bench, the faults and the statistics. One
// instance per process, guarded by one mutex; every entry point works on it through
// World::call.
//
// A hub is held by one process at a time (sim/HubHold.h): this process takes the hold with its
// first handle on the hub and lets go with its last. Taking it loads the hub's state from the
// state folder afresh, since another process may have had the hub meanwhile; letting go saves
// what the chip keeps while powered. The bench file says which hubs are plugged in; a hub
// unplugged while this process holds it is lost: its handles are dead, its registers gone with
// its power, and its flash keeps what it was told.

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "sim/Bench.h"
#include "sim/Chip.h"
#include "sim/HubHold.h"
#include "sim/PdState.h"
#include "sim/RhHubSim.h"
#include "sim/SimConfig.h"
#include "sim/StateFile.h"

namespace RhSim {

/// An open hub or PD device, as a host holds it.
struct Handle {
    enum class Kind { Hub, Pd };
    Kind kind;
    size_t hub;                 ///< index into World::hubs
    uint32_t plugs = 0;         ///< the plug-in of the hub it was opened on
    bool dead = false;          ///< its hub was unplugged since: every access fails
    bool configured = false;    ///< RH_I2CConfig succeeded on it
    uint8_t slave = 0;
    uint32_t busKhz = 100;
};

/// The faults in force and their counters.
struct FaultState {
    FaultSettings settings;
    uint32_t opensFailed = 0;
    uint32_t configsFailed = 0;
    int64_t calls = 0;
    bool disconnected = false;
    std::mt19937_64 dice;

    void arm(const FaultSettings& s);
    /// True with probability `rate`.
    bool roll(double rate);
    /// Counts one call; true when it is the one after which the hubs vanish.
    bool countCall();
};

/// A hub and what sits behind it; its chip and PD state are loaded when it is first opened.
struct HubRuntime {
    HubSettings settings;
    std::unique_ptr<FaultState> ownFaults;  ///< its own faults and dice; null: the world's
    std::unique_ptr<Chip> chip;
    std::optional<PdState> pd;
    bool loaded = false;
    uint32_t plugs = 0;        ///< the plug-in the loaded state belongs to
    uint64_t savedResets = 0;  ///< chip resets already followed by a save
    int handles = 0;           ///< this process's live handles on it
    HubHold hold;
};

class World {
public:
    ~World();

    /// Runs `body` under the world's lock as one call of the entry point `counter`, then
    /// spends the modelled time the call cost. No exception leaves: one that `body` throws is
    /// reported, and the call fails.
    template <class Body>
    auto call(uint64_t RhSimCallCounts::*counter, Body body) {
        using Result = decltype(body(*this));
        SimClock clock;
        std::unique_lock lock(mutex);
        Result result = guarded<Result>([&] {
            countCall(counter);
            return body(*this);
        });
        const double pause = owedPause(clock);
        const double early = sleepOverrun + sleepOverrunSpread;
        lock.unlock();
        if (pause > 0) {
            const double overran = clock.pause(pause, early);
            if (overran >= 0) {
                lock.lock();
                learnOverrun(overran);
            }
        }
        return result;
    }

    /// Runs `body`; when it throws, reports the exception once and returns the result that
    /// means failure for an entry point of type `Result`.
    template <class Result, class Body>
    Result guarded(Body body) noexcept {
        try {
            return body();
        } catch (const std::exception& e) {
            internalError(e.what());
        } catch (...) {
            internalError("unknown exception");
        }
        if constexpr (std::is_pointer_v<Result>) {
            return nullptr;
        } else if constexpr (std::is_same_v<Result, uint32_t>) {
            return kI2cTransferFailed;  // not 0: a failure for every export that returns a code
        } else {
            return Result{};
        }
    }

    // --- Configuration -----------------------------------------------------------------------
    /// Installs `config` and rebuilds the world; changed hub states are saved first. False
    /// (nothing changed) when the log it names cannot be opened.
    bool install(SimConfig config, bool explicitly, std::string& error);
    /// Installs the configuration of RHHUB_SIM_CONFIG unless one is in force.
    bool ensureConfigured(std::string& error);
    /// Rebuilds the world from the configuration in force; the caller has saved what changed.
    void rebuild();
    /// At RH_UnInitLib: saves, closes everything and forgets the configuration, so the next
    /// RH_InitLib reads RHHUB_SIM_CONFIG again. False when a save of the session failed.
    bool shutDown();

    // --- Faults ------------------------------------------------------------------------------
    /// The faults that strike `hub`: its own, or the world's.
    FaultState& faultsOf(HubRuntime& hub) { return hub.ownFaults ? *hub.ownFaults : faults; }
    /// Arms the world's faults with `settings` and every hub's own over them; counters restart.
    void armFaults(const FaultSettings& settings);
    /// Turns every fault off, the hubs' own included.
    void clearFaults();
    /// Counts a call that concerns `hub`, for a hub with faults of its own.
    void hubCall(HubRuntime& hub);

    // --- Hubs and handles -------------------------------------------------------------------
    HubRuntime* hubByInst(uint32_t inst);
    /// Reads the bench file again if it changed.
    void refreshBench();
    /// Listed and openable now: plugged in, and not vanished by a fault.
    bool present(HubRuntime& hub);
    /// Opens a handle on a present hub, taking this process's hold on it first; null when it is
    /// held elsewhere or its state is refused (lastError and stderr say why).
    void* openHub(HubRuntime& hub);
    void* openPd(const Handle& hubHandle);
    Handle* handle(const void* key, Handle::Kind kind);
    /// False when the handle's hub was unplugged or re-plugged since it was opened (the hub is
    /// then let go and all its handles are dead), or vanished by a fault.
    bool alive(Handle& handle);
    bool closeHandle(const void* key);
    /// Loads a hub's state; `holding`: this process holds the hub and may create its files.
    /// False when a state file is refused (reported once, and left alone).
    bool ensureLoaded(HubRuntime& hub, bool holding);
    /// Loads a hub for a look from outside (RHSIM_ReadFlash): as this process holds it, or else
    /// afresh from its files as they are now, creating none.
    bool lookAt(HubRuntime& hub);
    /// Writes a held hub's state when it changed; false when that failed (reported).
    bool save(HubRuntime& hub);
    bool saveAll();

    // --- Cost and log -----------------------------------------------------------------------
    /// One call's USB round trip.
    void chargeLatency();
    /// `bytes` on the I2C bus at the handle's rate, 9 bit times each.
    void chargeBus(const Handle& handle, size_t bytes);
    void note(uint32_t hub, const std::string& text) { env.log.line(hub, text); }
    /// Sets lastError, logs it, and shows it on stderr the first time this process meets it.
    void refuse(uint32_t hub, const std::string& text);

    std::mutex mutex;
    ChipEnvironment env;
    SimConfig config;
    bool configured = false;
    bool explicitConfig = false;  ///< installed by RHSIM_LoadConfig*, not from the environment
    bool initialised = false;
    FaultState faults;
    std::vector<HubRuntime> hubs;
    std::map<const void*, std::unique_ptr<Handle>> handles;
    std::map<const void*, std::unique_ptr<uint8_t[]>> lists;  ///< device lists handed out
    std::string lastError;

private:
    void countCall(uint64_t RhSimCallCounts::*counter);
    /// The modelled time to sleep now. Sleeps far below a millisecond cost more than they
    /// last, so short pauses are owed until they add up; on average every call still takes
    /// its time, and the chip's deadlines count the owed time as already passed.
    double owedPause(SimClock& clock);
    /// A sleep overruns its request by a tenth of a millisecond or so, which would make every
    /// call cost that much more than modelled. The overrun is learnt from the sleeps made, and
    /// pauses sleep that much short of their end and wait out the rest.
    void learnOverrun(double scaledMs);
    void internalError(const char* what) noexcept;

    PlugState plugOf(const HubRuntime& hub) const;
    /// Takes this process's hold on `hub` for plug-in `plugs` and loads it afresh.
    bool take(HubRuntime& hub, uint32_t plugs);
    /// The host's last handle on `hub` is closed: saves it and lets it go.
    void leave(HubRuntime& hub);
    /// The hub was unplugged under this process: dead handles, no save, no hold.
    void lose(HubRuntime& hub);
    /// False (after losing it) when a held hub's plug-in is no longer the one it was taken for.
    bool stillPlugged(HubRuntime& hub);
    void unload(HubRuntime& hub);
    void* addHandle(Handle::Kind kind, size_t hub);
    std::filesystem::path hubFile(const HubRuntime& hub, const char* suffix) const;
    bool loadState(HubRuntime& hub, bool holding, ChipState& kept, SavedExtras& extras);
    std::optional<FlashStore> loadFlash(HubRuntime& hub, bool holding, const SavedExtras& extras);

    BenchView bench;
    std::set<std::string> reported;  ///< refusals shown on stderr since the configuration came
    bool saveFailed = false;         ///< a save of this session failed
    double pendingPause = 0;        ///< modelled time the current call costs
    double sleepOverrun = 0;        ///< scaled ms by which a sleep overruns, on average
    double sleepOverrunSpread = 0;  ///< its mean deviation
};

World& world();

}  // namespace RhSim
