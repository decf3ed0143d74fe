#include "sim/World.h"

#include <algorithm>
#include <cmath>

#include "sim/StateFile.h"

namespace RhSim {

void FaultState::arm(const FaultSettings& s) {
    settings = s;
    opensFailed = 0;
    configsFailed = 0;
    calls = 0;
    disconnected = false;
    dice.seed(s.seed);
}

bool FaultState::roll(double rate) {
    if (rate <= 0) return false;
    return std::uniform_real_distribution<double>(0.0, 1.0)(dice) < rate;
}

World::~World() {
    // A host that ends without RH_UnInitLib still leaves its chips' state behind.
    std::lock_guard lock(mutex);
    saveAll();
}

bool World::install(SimConfig c, bool explicitly, std::string& error) {
    SimLog probe;
    if (!probe.open(c.log)) {
        error = "cannot open the log file " + c.log;
        return false;
    }
    probe.close();
    if (configured) saveAll();
    hubs.clear();
    config = std::move(c);
    configured = true;
    explicitConfig = explicitly;
    env.log.open(config.log);
    rebuild();
    return true;
}

bool World::ensureConfigured(std::string& error) {
    if (configured) return true;
    try {
        return install(configFromEnvironment(), false, error);
    } catch (const ConfigError& e) {
        error = std::string("configuration refused: ") + e.what();
        return false;
    }
}

void World::rebuild() {
    env.clock.setScale(config.timeScale);
    env.timing = config.timing;
    env.stuck = config.faults.stuckBusy;
    env.stats = {};
    env.stats.timeScale = config.timeScale;
    faults.arm(config.faults);
    handles.clear();
    hubs.clear();
    for (const HubSettings& s : config.hubs) hubs.push_back(HubRuntime{s, nullptr, {}, false, 0});
}

void World::shutDown() {
    saveAll();
    handles.clear();
    hubs.clear();
    initialised = false;
    configured = false;
    explicitConfig = false;
}

HubRuntime* World::hubByInst(uint32_t inst) {
    for (HubRuntime& h : hubs) {
        if (h.settings.inst == inst) return &h;
    }
    return nullptr;
}

std::filesystem::path World::stateFile(const HubRuntime& hub) const {
    return config.stateDir / stateFileName(hub.settings.inst, hub.settings.hwId);
}

bool World::ensureLoaded(HubRuntime& hub) {
    if (hub.loaded) return true;
    const HubSettings& s = hub.settings;
    auto chip = s.hasChip ? std::make_unique<Chip>(s.inst, s.chip, env) : nullptr;
    std::optional<PdState> pd;
    if (s.hasPd) pd = PdState::fresh(s.pd);
    if (config.persist) {
        const std::filesystem::path file = stateFile(hub);
        std::error_code ec;
        if (std::filesystem::exists(file, ec)) {
            std::vector<uint8_t> bytes;
            std::string why;
            if (!readWholeFile(file, bytes, why) ||
                !decodeState(bytes, s.chip.flashSize, chip ? &chip->state() : nullptr,
                             pd ? &*pd : nullptr, why)) {
                lastError = "hub " + std::to_string(s.inst) + " does not open: state file " +
                            file.string() + " refused: " + why +
                            "; it is left as it is (move it away for a fresh hub)";
                reportError(lastError);
                return false;
            }
        }
    }
    hub.chip = std::move(chip);
    hub.pd = std::move(pd);
    hub.savedResets = hub.chip ? hub.chip->resets() : 0;
    hub.loaded = true;
    return true;
}

bool World::save(HubRuntime& hub) {
    if (!hub.loaded || !config.persist) return true;
    ChipState* chip = hub.chip ? &hub.chip->state() : nullptr;
    PdState* pd = hub.pd ? &*hub.pd : nullptr;
    if (!(chip && chip->dirty) && !(pd && pd->dirty)) return true;
    std::string why;
    if (!replaceFileAtomically(stateFile(hub), encodeState(chip, pd),
                               faults.settings.saveCrashAfterBytes, why)) {
        lastError = "state of hub " + std::to_string(hub.settings.inst) + " not saved: " + why;
        reportError(lastError);
        return false;
    }
    if (chip) chip->dirty = false;
    if (pd) pd->dirty = false;
    return true;
}

bool World::saveAll() {
    bool ok = true;
    for (HubRuntime& h : hubs) ok = save(h) && ok;
    return ok;
}

void* World::openHandle(Handle::Kind kind, size_t hub) {
    auto h = std::make_unique<Handle>(Handle{kind, hub});
    void* key = h.get();
    handles.emplace(key, std::move(h));
    return key;
}

Handle* World::handle(const void* key, Handle::Kind kind) {
    const auto it = handles.find(key);
    if (it == handles.end() || it->second->kind != kind) return nullptr;
    return it->second.get();
}

bool World::closeHandle(const void* key) { return handles.erase(key) > 0; }

void World::chargeLatency() {
    pendingPause += env.timing.callLatencyMs;
    env.stats.idealMs += env.timing.callLatencyMs;
}

void World::chargeBus(const Handle& handle, size_t bytes) {
    const double ms = static_cast<double>(bytes) * 9.0 / handle.busKhz;
    pendingPause += ms;
    env.stats.idealMs += ms;
}

void World::countCall(uint64_t RhSimCallCounts::*counter) {
    ++(env.stats.calls.*counter);
    if (!configured) return;
    ++faults.calls;
    const int64_t limit = faults.settings.disconnectAfterCalls;
    if (limit >= 0 && faults.calls > limit && !faults.disconnected) {
        faults.disconnected = true;
        note(0, "every hub disconnected after " + std::to_string(limit) + " calls (fault)");
    }
}

double World::owedPause(SimClock& clock) {
    constexpr double kShortestSleepMs = 0.5;
    env.clock.owe(pendingPause * env.clock.scale());
    pendingPause = 0;
    const double scaled = env.clock.owedMs();
    if (scaled < kShortestSleepMs) {
        clock = env.clock;
        return 0;
    }
    env.clock.settle();
    clock = env.clock;
    return clock.scale() > 0 ? scaled / clock.scale() : 0;
}

void World::learnOverrun(double scaledMs) {
    // A stall far beyond timer slack (a loaded machine) counts as no more than this, so that
    // the wait on the clock after a sleep stays short.
    constexpr double kLongestOverrunMs = 1.0;
    constexpr double kWeight = 1.0 / 16;  // of the newest sleep in the running averages
    const double overrun = std::min(scaledMs, kLongestOverrunMs);
    sleepOverrunSpread += kWeight * (std::abs(overrun - sleepOverrun) - sleepOverrunSpread);
    sleepOverrun += kWeight * (overrun - sleepOverrun);
}

World& world() {
    static World instance;
    return instance;
}

}  // namespace RhSim
