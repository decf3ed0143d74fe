// The RHSIM_* control functions (sim/RhHubSim.h): configuration, world reset, faults,
// statistics, and a look at a chip's flash and a PD device's GPIOs.

#include "sim/Exports.h"

using namespace RhSim;

namespace {

constexpr int kOk = 0;
constexpr int kRefused = -1;

// Sets the text and returns false, so a request body can refuse with a single return statement.
bool refuse(std::string& error, std::string why) {
    error = std::move(why);
    return false;
}

/// Runs a control request under the world's lock; its error text becomes RHSIM_LastError. An
/// exception is a refusal too.
template <class Body>
int control(Body body) {
    World& w = world();
    std::lock_guard lock(w.mutex);
    std::string error;
    // The body runs with the mutex held until control returns, so a body must not call another
    // RHSIM_* function that goes through control.
    const bool ok = w.guarded<bool>([&] { return body(w, error); });
    // A failure that left no text of its own falls back on what lastError already holds.
    if (!ok && error.empty()) error = w.lastError;
    w.lastError = ok ? std::string() : error;
    return ok ? kOk : kRefused;
}

bool installParsed(World& w, std::string& error, const auto& parse) {
    // The parser runs before install is entered, so a configuration it rejects never reaches the
    // world. Only ConfigError is turned into text here; other exceptions pass on to control's
    // guarded call.
    try {
        return w.install(parse(), true, error);
    } catch (const ConfigError& e) {
        error = std::string("configuration refused: ") + e.what();
        return false;
    }
}

/// The loaded hub with device instance `inst`, or null with `error`.
HubRuntime* loadedHub(World& w, uint32_t inst, std::string& error) {
    if (!w.ensureConfigured(error)) return nullptr;
    HubRuntime* hub = w.hubByInst(inst);
    if (!hub) {
        error = "no hub with device instance " + std::to_string(inst);
        return nullptr;
    }
    // The failure text is taken from lastError and copied to error, which control then stores back
    // as the result of this request.
    if (!w.lookAt(*hub)) {
        error = w.lastError;
        return nullptr;
    }
    return hub;
}

}  // namespace

RHSIM_EXPORT int RHSIM_CDECL RHSIM_LoadConfigFile(const char* path) {
    return control([&](World& w, std::string& error) {
        if (!path) return refuse(error, "no configuration file named");
        return installParsed(w, error, [&] { return loadConfigFile(path); });
    });
}

RHSIM_EXPORT int RHSIM_CDECL RHSIM_LoadConfigText(const char* json) {
    return control([&](World& w, std::string& error) {
        if (!json) return refuse(error, "no configuration given");
        // Bare text has no folder of its own, so the parser is given the process's current
        // directory.
        return installParsed(w, error, [&] { return parseConfig(json, std::filesystem::current_path()); });
    });
}

RHSIM_EXPORT int RHSIM_CDECL RHSIM_ResetWorld(void) {
    return control([](World& w, std::string& error) {
        if (!w.ensureConfigured(error)) return false;
        // Saving comes before the rebuild, so that what is saved is the world as the host left it.
        w.saveAll();
        w.rebuild();
        return true;
    });
}

RHSIM_EXPORT int RHSIM_CDECL RHSIM_SetFault(const char* name, const char* value) {
    return control([&](World& w, std::string& error) {
        if (!name || !value) return refuse(error, "a fault needs a name and a value");
        if (!w.ensureConfigured(error)) return false;
        // The fault is applied to a copy. If applyFault throws on a bad name or value, the
        // settings in force stay as they were.
        FaultSettings updated = w.faults.settings;
        try {
            applyFault(updated, name, value);
        } catch (const ConfigError& e) {
            return refuse(error, e.what());
        }
        // Every counter starts anew with the changed setting.
        w.armFaults(updated);
        return true;
    });
}

RHSIM_EXPORT void RHSIM_CDECL RHSIM_ClearFaults(void) {
    control([](World& w, std::string&) {
        w.clearFaults();
        return true;
    });
}

RHSIM_EXPORT void RHSIM_CDECL RHSIM_GetStats(RhSimStats* stats) {
    control([&](World& w, std::string& error) {
        // This function returns nothing, so a null pointer shows up only in the text of
        // RHSIM_LastError.
        if (!stats) return refuse(error, "no place for the statistics");
        *stats = w.env.stats;
        return true;
    });
}

RHSIM_EXPORT void RHSIM_CDECL RHSIM_ResetStats(void) {
    control([](World& w, std::string&) {
        // The time scale sits among the statistics but outlives their reset; the other fields
        // return to their initial values.
        const double scale = w.env.stats.timeScale;
        w.env.stats = {};
        w.env.stats.timeScale = scale;
        return true;
    });
}

RHSIM_EXPORT int RHSIM_CDECL RHSIM_Flush(void) {
    return control([](World& w, std::string& error) {
        if (w.saveAll()) return true;
        return refuse(error, w.lastError);
    });
}

RHSIM_EXPORT int RHSIM_CDECL RHSIM_ReadFlash(uint32_t inst, uint32_t address, uint8_t* data,
                                             uint32_t length) {
    return control([&](World& w, std::string& error) {
        HubRuntime* hub = loadedHub(w, inst, error);
        if (!hub) return false;
        if (!hub->chip) return refuse(error, "hub " + std::to_string(inst) + " has no chip");
        const FlashStore& flash = hub->chip->state().flash;
        // The address is tested first, so the subtraction cannot wrap. With a size of 0x100000,
        // address 0xFFFF0 and length 0x20, 0x20 exceeds the remaining 0x10 and is refused. Adding
        // address and length instead could overflow 32 bits and let a huge address through. An
        // address equal to the size passes only with length 0.
        if (!data || address > flash.size() || length > flash.size() - address) {
            return refuse(error, "the range lies outside the flash");
        }
        flash.read(address, {data, length});
        return true;
    });
}

RHSIM_EXPORT int RHSIM_CDECL RHSIM_GpioState(uint32_t inst, int32_t index) {
    // Stays -1 when the request is refused, since control's own result is not used.
    int state = -1;
    control([&](World& w, std::string& error) {
        HubRuntime* hub = loadedHub(w, inst, error);
        if (!hub || !hub->pd || index < 0 || static_cast<size_t>(index) >= hub->pd->gpio.size()) {
            return false;
        }
        const GpioState& g = hub->pd->gpio[static_cast<size_t>(index)];
        // Direction goes to bit 1 and level to bit 0: direction set with a low level gives 2, with
        // a high level 3.
        state = (g.direction ? 2 : 0) | (g.level ? 1 : 0);
        return true;
    });
    return state;
}

RHSIM_EXPORT const char* RHSIM_CDECL RHSIM_LastError(void) {
    // The text stays valid until the next control request.
    return world().lastError.c_str();
}
