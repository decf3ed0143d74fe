#pragma once

// The simulated world: the configuration in force, the hubs with their chips and PD devices,
// the open handles, the library's init state, the faults and the statistics. One instance per
// process, guarded by one mutex; every entry point works on it through World::call.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sim/Chip.h"
#include "sim/PdState.h"
#include "sim/RhHubSim.h"
#include "sim/SimConfig.h"

namespace RhSim {

/// Results of RH_I2CConfig, RH_I2CWrite and RH_I2CRead (0: success).
enum I2cResult : uint32_t {
    kI2cOk = 0,
    kI2cNotInitialised = 1,
    kI2cBadHandle = 2,
    kI2cNoAnswer = 3,     ///< no slave configured, or none at that address
    kI2cBadArgument = 4,
    kI2cTransferFailed = 5,  ///< an injected failure
    kI2cDisconnected = 6,
};

/// An open hub or PD device, as a host holds it.
struct Handle {
    enum class Kind { Hub, Pd };
    Kind kind;
    size_t hub;                 ///< index into World::hubs
    bool configured = false;    ///< RH_I2CConfig succeeded on it
    uint8_t slave = 0;
    uint32_t busKhz = 100;
};

/// A hub and what sits behind it; its chip and PD state are loaded when it is first opened.
struct HubRuntime {
    HubSettings settings;
    std::unique_ptr<Chip> chip;
    std::optional<PdState> pd;
    bool loaded = false;
    uint64_t savedResets = 0;  ///< chip resets already followed by a save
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
};

class World {
public:
    ~World();

    /// Runs `body` under the world's lock as one call of the entry point `counter`, then
    /// spends the modelled time the call cost.
    template <class Body>
    auto call(uint64_t RhSimCallCounts::*counter, Body body) {
        double pause = 0;
        SimClock clock;
        std::unique_lock lock(mutex);
        countCall(counter);
        auto result = body(*this);
        pause = owedPause(clock);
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

    // --- Configuration -----------------------------------------------------------------------
    /// Installs `config` and rebuilds the world; changed hub states are saved first. False
    /// (nothing changed) when the log it names cannot be opened.
    bool install(SimConfig config, bool explicitly, std::string& error);
    /// Installs the configuration of RHHUB_SIM_CONFIG unless one is in force.
    bool ensureConfigured(std::string& error);
    /// Rebuilds the world from the configuration in force; the caller has saved what changed.
    void rebuild();
    /// At RH_UnInitLib: saves, closes everything and forgets the configuration, so the next
    /// RH_InitLib reads RHHUB_SIM_CONFIG again.
    void shutDown();

    // --- Hubs and handles -------------------------------------------------------------------
    HubRuntime* hubByInst(uint32_t inst);
    /// Loads a hub's state from the state folder on its first use; false when the state file
    /// is damaged (reported, and left alone).
    bool ensureLoaded(HubRuntime& hub);
    /// Writes a hub's state when it changed; false when that failed (reported).
    bool save(HubRuntime& hub);
    bool saveAll();
    void* openHandle(Handle::Kind kind, size_t hub);
    Handle* handle(const void* key, Handle::Kind kind);
    bool closeHandle(const void* key);

    // --- Cost and log -----------------------------------------------------------------------
    /// One call's USB round trip.
    void chargeLatency();
    /// `bytes` on the I2C bus at the handle's rate, 9 bit times each.
    void chargeBus(const Handle& handle, size_t bytes);
    void note(uint32_t hub, const std::string& text) { env.log.line(hub, text); }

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
    std::filesystem::path stateFile(const HubRuntime& hub) const;

    double pendingPause = 0;        ///< modelled time the current call costs
    double sleepOverrun = 0;        ///< scaled ms by which a sleep overruns, on average
    double sleepOverrunSpread = 0;  ///< its mean deviation
};

World& world();

}  // namespace RhSim
