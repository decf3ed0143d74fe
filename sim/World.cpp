/*
 * Runs the life of the simulated hubs: it installs a configuration, loads a hub when its first
 * handle opens, checks handles against the bench, and saves the hub when its last handle closes.
 * Handles name their hub by index, so the hub list must not change while they exist. With
 * persistence on, a process takes a hub's lock before loading it for use, and only the holder
 * writes its state. Plug-in numbers kept with the hub and in its state file show whether the chip
 * lost its power in between. Modelled time collects in pendingPause until owedPause hands it out.
 * Only the destructor takes the mutex here.
 */
#include "sim/World.h"

#include <algorithm>
#include <cmath>

#include "sim/StateFile.h"

namespace RhSim {

// Arming restarts the counts, reconnects what a fault had disconnected and reseeds the dice, so
// the same settings and calls give the same run of failures again.
void FaultState::arm(const FaultSettings& s) {
    settings = s;
    opensFailed = 0;
    configsFailed = 0;
    calls = 0;
    disconnected = false;
    dice.seed(s.seed);
}

bool FaultState::roll(double rate) {
    // A rate of zero draws no number, so a fault that is off does not shift the sequence the
    // others see.
    if (rate <= 0) return false;
    return std::uniform_real_distribution<double>(0.0, 1.0)(dice) < rate;
}

bool FaultState::countCall() {
    ++calls;
    const int64_t limit = settings.disconnectAfterCalls;
    // With a limit of 3 the first three calls pass and the fourth disconnects. True is returned
    // for that call alone, so the event is logged once.
    if (limit < 0 || calls <= limit || disconnected) return false;
    disconnected = true;
    return true;
}

World::~World() {
    // A host that ends without RH_UnInitLib still leaves its chips' state behind.
    std::lock_guard lock(mutex);
    guarded<bool>([&] { return saveAll(); });
}

bool World::install(SimConfig c, bool explicitly, std::string& error) {
    // The new log target is tried before anything is changed, so a path that cannot be opened
    // leaves the running configuration as it was.
    SimLog probe;
    if (!probe.open(c.log)) {
        error = "cannot open the log file " + c.log;
        return false;
    }
    probe.close();
    // This must come before the hubs and config are replaced: saving needs the old hubs and the
    // old state folder.
    if (configured) saveAll();
    hubs.clear();
    config = std::move(c);
    configured = true;
    explicitConfig = explicitly;
    reported.clear();  // a configuration installed anew starts a new session of messages
    env.log.open(config.log);
    rebuild();
    return true;
}

bool World::ensureConfigured(std::string& error) {
    if (configured) return true;
    try {
        // When the configuration is refused, configured stays false, so the next call tries again.
        return install(configFromEnvironment(), false, error);
    } catch (const ConfigError& e) {
        error = std::string("configuration refused: ") + e.what();
        return false;
    }
}

void World::rebuild() {
    env.clock.setScale(config.timeScale);
    env.timing = config.timing;
    env.stats = {};
    env.stats.timeScale = config.timeScale;
    // Handles hold indexes into the hub list, so they go together with it.
    handles.clear();
    hubs.clear();
    for (const HubSettings& s : config.hubs) {
        HubRuntime& h = hubs.emplace_back();
        h.settings = s;
        if (!s.faults.empty()) h.ownFaults = std::make_unique<FaultState>();
    }
    // Runs after the loop because it also arms the hubs' own fault states, which are created
    // there.
    armFaults(config.faults);
    bench.watch(config.persist ? config.stateDir : std::filesystem::path());
}

bool World::shutDown() {
    // saveFailed also remembers an earlier failure, such as one while closing a handle, so it
    // still reaches the result here even if this saveAll succeeds.
    const bool saved = saveAll() && !saveFailed;
    handles.clear();
    hubs.clear();
    initialised = false;
    configured = false;
    explicitConfig = false;
    saveFailed = false;
    return saved;
}

void World::armFaults(const FaultSettings& settings) {
    faults.arm(settings);
    for (HubRuntime& h : hubs) {
        if (h.ownFaults) h.ownFaults->arm(hubFaults(settings, h.settings));
    }
}

// Unlike arming with empty settings through armFaults, this does not lay the hubs' own "faults"
// objects on top again, so their faults go off too.
void World::clearFaults() {
    faults.arm({});
    for (HubRuntime& h : hubs) {
        if (h.ownFaults) h.ownFaults->arm({});
    }
}

// Counts only for hubs with faults of their own; the world's count is advanced by countCall.
void World::hubCall(HubRuntime& hub) {
    if (hub.ownFaults && hub.ownFaults->countCall()) {
        note(hub.settings.inst, "hub disconnected after " +
                                    std::to_string(hub.ownFaults->settings.disconnectAfterCalls) +
                                    " calls (fault)");
    }
}

HubRuntime* World::hubByInst(uint32_t inst) {
    for (HubRuntime& h : hubs) {
        if (h.settings.inst == inst) return &h;
    }
    return nullptr;
}

void World::refreshBench() {
    std::string error;
    if (!bench.refresh(error)) refuse(0, error);
}

PlugState World::plugOf(const HubRuntime& hub) const {
    return bench.of(hub.settings.inst, hub.settings.plugged);
}

bool World::present(HubRuntime& hub) { return plugOf(hub).plugged && !faultsOf(hub).disconnected; }

std::filesystem::path World::hubFile(const HubRuntime& hub, const char* suffix) const {
    return config.stateDir / (hubFileStem(hub.settings.inst, hub.settings.hwId) + suffix);
}

void* World::openHub(HubRuntime& hub) {
    // Called for its side effect: if the hub was unplugged or plugged in again, lose() kills the
    // old handles and sets the count to 0, so the hub is taken afresh below.
    stillPlugged(hub);
    // A further handle to a hub in use shares the loaded chip; going through take() would unload
    // it and drop unsaved registers.
    const bool holding = hub.handles > 0 && (!config.persist || hub.hold.held());
    if (!holding && !take(hub, plugOf(hub).plugs)) return nullptr;
    return addHandle(Handle::Kind::Hub, static_cast<size_t>(&hub - hubs.data()));
}

// A PD handle counts towards the hub's handles like any other, so the hub stays loaded until both
// kinds are closed.
void* World::openPd(const Handle& hubHandle) { return addHandle(Handle::Kind::Pd, hubHandle.hub); }

void* World::addHandle(Handle::Kind kind, size_t hub) {
    auto h = std::make_unique<Handle>(Handle{kind, hub, hubs[hub].plugs});
    // The handle's own address serves as the key. handle() and closeHandle() look a key up before
    // using what it points to, so an unknown pointer from a host is never dereferenced.
    void* key = h.get();
    handles.emplace(key, std::move(h));
    ++hubs[hub].handles;
    return key;
}

Handle* World::handle(const void* key, Handle::Kind kind) {
    const auto it = handles.find(key);
    if (it == handles.end() || it->second->kind != kind) return nullptr;
    return it->second.get();
}

// A dead handle skips the bench check, since its hub may be open again under a newer plug-in. A
// disconnect fault makes this false without marking the handle dead, so closing it still counts
// down and saves.
bool World::alive(Handle& h) {
    HubRuntime& hub = hubs[h.hub];
    if (!h.dead) stillPlugged(hub);
    return !h.dead && !faultsOf(hub).disconnected;
}

bool World::closeHandle(const void* key) {
    const auto it = handles.find(key);
    if (it == handles.end()) return false;
    // Copied because erasing destroys the handle. A dead one must not lower the count: lose()
    // already set it to 0, and handles opened since have their own count.
    const Handle h = *it->second;
    handles.erase(it);
    HubRuntime& hub = hubs[h.hub];
    // A hub unplugged meanwhile is lost rather than saved: its chip lost its power.
    if (!h.dead && stillPlugged(hub) && --hub.handles == 0) leave(hub);
    return true;
}

bool World::take(HubRuntime& hub, uint32_t plugs) {
    if (config.persist) {
        std::string why;
        if (!hub.hold.take(hubFile(hub, ".lock"), plugs, why)) {
            refuse(hub.settings.inst, "hub " + std::to_string(hub.settings.inst) +
                                          " does not open: " + why);
            return false;
        }
        // What this process saw of the hub before may be stale: another process may have
        // held it meanwhile.
        unload(hub);
    }
    // On failure the lock is given back, so that a hub that did not load does not stay blocked for
    // other processes.
    if (!ensureLoaded(hub, true)) {
        hub.hold.release();
        return false;
    }
    return true;
}

void World::leave(HubRuntime& hub) {
    // Closing its last handle is where a host leaves a hub: what the chip keeps while powered
    // goes to the state folder, and another process may have the hub.
    save(hub);
    // Without persistence the loaded chip is the only copy of its state, so it stays in memory for
    // the next open.
    if (!config.persist) return;
    unload(hub);
    hub.hold.release();
}

// Handles are marked dead rather than erased, so a host can still close them and get success.
// Nothing is saved, because the registers went with the power.
void World::lose(HubRuntime& hub) {
    const auto index = static_cast<size_t>(&hub - hubs.data());
    for (auto& [key, h] : handles) {
        if (h->hub == index) h->dead = true;
    }
    hub.handles = 0;
    unload(hub);
    hub.hold.release();
    note(hub.settings.inst, "hub unplugged: its handles are dead, its chip lost its registers");
}

bool World::stillPlugged(HubRuntime& hub) {
    // Without open handles there is nothing to lose; ensureLoaded compares plug-in numbers when
    // the state is next read from its file.
    if (hub.handles == 0) return true;
    refreshBench();
    const PlugState now = plugOf(hub);
    // The number has to match as well, since a hub pulled and put back between two calls is
    // plugged in both times.
    if (now.plugged && now.plugs == hub.plugs) return true;
    lose(hub);
    return false;
}

void World::unload(HubRuntime& hub) {
    hub.chip.reset();
    hub.pd.reset();
    hub.loaded = false;
}

bool World::loadState(HubRuntime& hub, bool holding, ChipState& kept, SavedExtras& extras) {
    const HubSettings& s = hub.settings;
    const std::filesystem::path file = hubFile(hub, ".state");
    // Only the holder may clean up: without the lock, another process could be in the middle of a
    // replacement.
    if (holding) removeStaleTemporaries(file);
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present instead of
    // passing for a fresh hub. With no file, the defaults the caller prepared stay in place.
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return true;
    std::vector<uint8_t> bytes;
    std::string why;
    if (!readSmallFile(file, stateFileLimit(s.chip.flashSize), bytes, why) ||
        !decodeState(bytes, s.chip.flashSize, hub.chip ? &kept : nullptr, hub.pd ? &*hub.pd : nullptr,
                     extras, why)) {
        refuse(s.inst, "hub " + std::to_string(s.inst) + " does not open: state file " +
                           file.string() + " refused: " + why +
                           "; it is left as it is (move it away for a fresh hub)");
        return false;
    }
    return true;
}

std::optional<FlashStore> World::loadFlash(HubRuntime& hub, bool holding, const SavedExtras& extras) {
    const HubSettings& s = hub.settings;
    const std::filesystem::path file = hubFile(hub, ".flash");
    if (holding) removeStaleTemporaries(file);
    std::error_code ec;
    const bool exists = std::filesystem::exists(std::filesystem::symlink_status(file, ec));
    std::string why;
    // An existing flash file wins: the flash may have been moved already while the state file,
    // rewritten only at a later save, still holds the old copy.
    if (extras.flash && !exists) {
        // A state file of the first revision held the flash: it moves into the flash file.
        if (!holding) {
            // A look without the lock must write nothing, so the old image is only rebuilt in
            // memory, page by page.
            FlashStore image = FlashStore::inMemory(s.chip.flashSize, extras.status);
            for (uint32_t page = 0; page < s.chip.flashSize; page += kFlashPageSize) {
                image.programPage(page, std::span<const uint8_t, kFlashPageSize>(
                                            extras.flash->data() + page, kFlashPageSize));
            }
            return image;
        }
        if (!FlashStore::writeFile(file, *extras.flash, extras.status, why)) {
            refuse(s.inst, "hub " + std::to_string(s.inst) + " does not open: flash file " +
                               file.string() + " not written: " + why);
            return std::nullopt;
        }
        note(s.inst, "flash moved from the state file into " + file.string());
    }
    auto flash = FlashStore::openFile(file, s.chip.flashSize, kFreshFlashStatus, holding, why);
    if (!flash) {
        refuse(s.inst, "hub " + std::to_string(s.inst) + " does not open: flash file " +
                           file.string() + " refused: " + why +
                           "; it is left as it is (move it away for a fresh flash)");
    }
    return flash;
}

bool World::ensureLoaded(HubRuntime& hub, bool holding) {
    if (hub.loaded) return true;
    const HubSettings& s = hub.settings;
    const uint32_t plugs = plugOf(hub).plugs;
    FaultState& f = faultsOf(hub);
    // The chip starts with an empty flash store, which is replaced below once the real one is
    // available.
    hub.chip = s.hasChip ? std::make_unique<Chip>(s.inst, s.chip, env, f.settings,
                                                  FlashStore())
                         : nullptr;
    if (s.hasPd) hub.pd = PdState::fresh(s.pd);
    if (!config.persist) {
        if (hub.chip) hub.chip->state().flash = FlashStore::inMemory(s.chip.flashSize, kFreshFlashStatus);
    } else {
        // What the chip keeps while powered, as it comes up without a state file.
        ChipState kept;
        // The chip's part of the state file is read into this copy first, because it applies only
        // if the plug-in numbers turn out to match.
        kept.registers = powerOnRegisters();
        kept.indirect = powerOnIndirect(s.chip);
        SavedExtras extras;
        std::optional<FlashStore> flash;
        // The state comes first, since only its extras tell loadFlash whether there is an old
        // image to move. If either fails, unload leaves no half-loaded hub behind.
        if (!loadState(hub, holding, kept, extras) ||
            (hub.chip && !(flash = loadFlash(hub, holding, extras)))) {
            unload(hub);
            return false;
        }
        if (hub.chip) {
            ChipState& c = hub.chip->state();
            c.flash = std::move(*flash);
            // A hub plugged in again since its state was saved had lost its power: only the
            // flash and the PD firmware are still there.
            if (extras.plugs == plugs) {
                c.registers = kept.registers;
                c.indirect = std::move(kept.indirect);
                c.ispMode = kept.ispMode;
            }
            // A state that held the flash is rewritten without it when the host leaves.
            c.dirty = extras.flash.has_value();
        }
        // The state file was decoded straight into the PD device, so after a new plug-in the GPIOs
        // are set back while the firmware version stays.
        if (hub.pd && extras.plugs != plugs) hub.pd->gpio = PdState::fresh(s.pd).gpio;
    }
    hub.plugs = plugs;
    hub.savedResets = hub.chip ? hub.chip->resets() : 0;
    hub.loaded = true;
    return true;
}

bool World::lookAt(HubRuntime& hub) {
    // Without the lock another process may have changed the files, so each look reads them again;
    // a held hub is shown as it is in memory.
    if (config.persist && !hub.hold.held()) unload(hub);
    return ensureLoaded(hub, hub.hold.held());
}

bool World::save(HubRuntime& hub) {
    // Only the holder writes a hub's state: a look at a hub held elsewhere changes nothing.
    if (!hub.loaded || !config.persist || !hub.hold.held()) return true;
    ChipState* chip = hub.chip ? &hub.chip->state() : nullptr;
    PdState* pd = hub.pd ? &*hub.pd : nullptr;
    if (!(chip && chip->dirty) && !(pd && pd->dirty)) return true;
    std::string why;
    if (!replaceFileAtomically(hubFile(hub, ".state"), encodeState(chip, pd, hub.plugs),
                               faultsOf(hub).settings.saveCrashAfterBytes, why)) {
        saveFailed = true;
        lastError = "state of hub " + std::to_string(hub.settings.inst) + " not saved: " + why +
                    " (its flash is kept; its registers and PD state are not)";
        note(hub.settings.inst, lastError);
        reportError(lastError);
        return false;
    }
    // Cleared only once the file is replaced. After a failure the flags stay set, so a later save
    // tries again if the hub is still loaded.
    if (chip) chip->dirty = false;
    if (pd) pd->dirty = false;
    return true;
}

bool World::saveAll() {
    bool ok = true;
    for (HubRuntime& h : hubs) {
        // save() stands first so that one failure does not skip the remaining hubs. A hub found
        // unplugged is lost, which does not count as a failed save.
        if (stillPlugged(h)) ok = save(h) && ok;
    }
    return ok;
}

void World::chargeLatency() {
    pendingPause += env.timing.callLatencyMs;
    env.stats.idealMs += env.timing.callLatencyMs;
}

void World::chargeBus(const Handle& handle, size_t bytes) {
    // A byte takes nine clocks on I2C, eight data bits and the acknowledge, and a rate in kHz is
    // clocks per millisecond: 100 bytes at 100 kHz take 9 ms.
    const double ms = static_cast<double>(bytes) * 9.0 / handle.busKhz;
    pendingPause += ms;
    env.stats.idealMs += ms;
}

void World::refuse(uint32_t hub, const std::string& text) {
    lastError = text;
    note(hub, text);
    // Each distinct text reaches stderr once per installed configuration, while lastError and the
    // log get every occurrence.
    if (reported.insert(text).second) reportError(text);
}

void World::countCall(uint64_t RhSimCallCounts::*counter) {
    ++(env.stats.calls.*counter);
    // The call statistics count even before a configuration is installed; the fault count starts
    // only with one.
    if (!configured) return;
    if (faults.countCall()) {
        note(0, "every hub disconnected after " +
                    std::to_string(faults.settings.disconnectAfterCalls) + " calls (fault)");
    }
}

double World::owedPause(SimClock& clock) {
    constexpr double kShortestSleepMs = 0.5;
    env.clock.owe(pendingPause * env.clock.scale());
    pendingPause = 0;
    const double scaled = env.clock.owedMs();
    // A pause this short is not slept but stays owed on the clock: 4 ms at scale 0.1 adds 0.4, so
    // with nothing owed before, the result is 0.
    if (scaled < kShortestSleepMs) {
        clock = env.clock;
        return 0;
    }
    env.clock.settle();
    clock = env.clock;
    // Converted back to unscaled milliseconds: 1 ms owed at scale 0.1 returns 10. The caller's
    // copy of the clock carries the scale, and the test avoids dividing by zero.
    return clock.scale() > 0 ? scaled / clock.scale() : 0;
}

void World::learnOverrun(double scaledMs) {
    // A stall far beyond timer slack (a loaded machine) counts as no more than this, so that
    // the wait on the clock after a sleep stays short.
    constexpr double kLongestOverrunMs = 1.0;
    constexpr double kWeight = 1.0 / 16;  // of the newest sleep in the running averages
    const double overrun = std::min(scaledMs, kLongestOverrunMs);
    // The spread is updated before the average, so it measures how far the new sample lies from
    // the earlier average. Starting from 0 and 0, an overrun of 0.32 ms moves both to 0.02.
    sleepOverrunSpread += kWeight * (std::abs(overrun - sleepOverrun) - sleepOverrunSpread);
    sleepOverrun += kWeight * (overrun - sleepOverrun);
}

void World::internalError(const char* what) noexcept {
    // Building and recording the message can itself throw, for instance when memory is short, and
    // an exception leaving a noexcept function would end the process.
    try {
        refuse(0, std::string("internal error, the call fails: ") + what);
    } catch (...) {
    }
}

World& world() {
    // Built on the first call, which C++ makes safe between threads, and destroyed at normal
    // process exit, when the destructor saves the hubs.
    static World instance;
    return instance;
}

}  // namespace RhSim
