/*
 * Turns JSON text into a checked SimConfig and later lays single faults or a hub's faults over
 * existing settings. parseConfig wraps the root object in a Section, and one reader per object
 * takes its keys, each with the value already in the settings as its fallback, so an absent key
 * changes nothing. The chip and PD settings of the world are read before the hubs, which start
 * from copies of them. A value of the wrong type or out of range ends in a ConfigError, never in a
 * half-filled result.
 */
#include "sim/SimConfig.h"

#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "sim/Utf16.h"

namespace RhSim {

namespace {

using nlohmann::json;

// A file of exactly this size is still accepted.
constexpr uintmax_t kMaxConfigBytes = 1u << 20;

/// One JSON object of the configuration. Each key is read once, with its default and its
/// range; finish() then rejects keys nobody read, so a misspelt key is an error rather than a
/// silently ignored wish.
class Section {
public:
    // Keeps a reference to `value`, so the JSON must outlive the Section. Anything but an object
    // is refused here, which lets the other methods look up keys without asking again.
    Section(const json& value, std::string where) : value_(value), where_(std::move(where)) {
        if (!value_.is_object()) fail(where_ + " must be an object");
    }

    // Does not mark the key as read; a caller that finds it must still take it, or finish()
    // rejects it.
    bool has(const char* key) const { return value_.contains(key); }

    double number(const char* key, double fallback, double min, double max) {
        const json* v = take(key);
        if (!v) return fallback;
        if (!v->is_number()) fail(name(key) + " must be a number");
        return inRange(key, v->get<double>(), min, max);
    }

    /// An integer, written as a JSON number or as a text such as "0x101C".
    int64_t integer(const char* key, int64_t fallback, int64_t min, int64_t max) {
        const json* v = take(key);
        if (!v) return fallback;
        int64_t result = 0;
        // The JSON library holds 2.0 as a floating-point number, so it is refused here although
        // its value is whole.
        if (v->is_number_integer()) {
            result = v->get<int64_t>();
        } else if (v->is_string()) {
            result = parseIntegerText(key, v->get<std::string>());
        } else {
            fail(name(key) + " must be an integer");
        }
        // Callers choose limits that fit the type they cast to, so this check is what keeps those
        // casts from cutting a value short.
        if (result < min || result > max) {
            fail(name(key) + " must lie between " + std::to_string(min) + " and " +
                 std::to_string(max) + ", not " + std::to_string(result));
        }
        return result;
    }

    bool boolean(const char* key, bool fallback) {
        const json* v = take(key);
        if (!v) return fallback;
        if (!v->is_boolean()) fail(name(key) + " must be true or false");
        return v->get<bool>();
    }

    std::string text(const char* key, const std::string& fallback) {
        const json* v = take(key);
        if (!v) return fallback;
        if (!v->is_string()) fail(name(key) + " must be a text");
        return v->get<std::string>();
    }

    /// The raw value of a key, or null when absent; the caller interprets it.
    const json* raw(const char* key) { return take(key); }

    std::string name(const char* key) const { return where_ + "." + key; }

    // Call it after the last read: a key that is present but not yet taken counts as unknown.
    void finish() const {
        for (const auto& [key, _] : value_.items()) {
            if (!used_.count(key)) fail("unknown key " + where_ + "." + key);
        }
    }

    // Being noreturn, it lets functions that return a value end in a failure. It is static so that
    // code without a Section at hand can fail the same way.
    [[noreturn]] static void fail(const std::string& message) { throw ConfigError(message); }

private:
    const json* take(const char* key) {
        // Marked even when the key is absent, which does no harm, as finish() looks only at keys
        // that are present.
        used_.insert(key);
        auto it = value_.find(key);
        return it == value_.end() ? nullptr : &*it;
    }

    double inRange(const char* key, double v, double min, double max) const {
        // Written as a negated "inside" test so that a NaN, which compares false with everything,
        // is refused too.
        if (!(v >= min && v <= max)) {
            std::ostringstream message;
            message << name(key) << " must lie between " << min << " and " << max << ", not "
                    << v;
            fail(message.str());
        }
        return v;
    }

    int64_t parseIntegerText(const char* key, const std::string& text) const {
        try {
            size_t used = 0;
            // Base 0 lets the prefix decide: "0x101C" gives 4124, "010" is octal and gives 8.
            const long long v = std::stoll(text, &used, 0);
            // stoll stops at the first character it cannot use, so "12ab" yields 12 with `used` 2
            // of 4 and falls through to the failure below, as does a text on which stoll throws.
            if (used == text.size()) return v;
        } catch (const std::exception&) {
        }
        fail(name(key) + " must be an integer, not \"" + text + "\"");
    }

    const json& value_;
    std::string where_;
    std::set<std::string> used_;
};

// Takes the Section by value, so the keys read and the finish() at the end belong to the same
// object. The upper limit of 1e7 ms is 10,000 seconds.
void readTiming(Section s, TimingSettings& t) {
    constexpr double kMax = 1e7;
    t.callLatencyMs = s.number("call_latency_ms", t.callLatencyMs, 0, kMax);
    t.pageProgramMs = s.number("page_program_ms", t.pageProgramMs, 0, kMax);
    t.blockEraseMs = s.number("block_erase_ms", t.blockEraseMs, 0, kMax);
    t.statusWriteMs = s.number("status_write_ms", t.statusWriteMs, 0, kMax);
    t.crcBankMs = s.number("crc_bank_ms", t.crcBankMs, 0, kMax);
    t.ispEntryMs = s.number("isp_entry_ms", t.ispEntryMs, 0, kMax);
    t.pdUpdateMs = s.number("pd_update_ms", t.pdUpdateMs, 0, kMax);
    s.finish();
}

// Runs once for the world's chip and again for each hub that overrides it, so it checks only
// single values; rules that tie keys together wait for completeChip.
void readChip(Section s, ChipSettings& c) {
    c.variant = static_cast<int>(s.integer("variant", c.variant, 1, 4));
    c.flashSize = static_cast<uint32_t>(s.integer("flash_size", c.flashSize, 1 << 16, 1 << 28));
    // A power of two has a single bit set, so clearing its lowest bit leaves 0. For 0x180000 the
    // result is 0x100000, and the size is refused.
    if ((c.flashSize & (c.flashSize - 1)) != 0) {
        Section::fail(s.name("flash_size") + " must be a power of two");
    }
    // 0 means "derive it from the flash size". 1 and 2 pass this range and are refused in
    // completeChip.
    c.addressBytes = static_cast<int>(s.integer("address_bytes", c.addressBytes, 0, 4));
    c.pinShareRegister =
        static_cast<uint16_t>(s.integer("pin_share_reg", c.pinShareRegister, 0, 0xFFFF));
    c.gpoValueRegister =
        static_cast<uint16_t>(s.integer("gpo_value_reg", c.gpoValueRegister, 0, 0xFFFF));
    c.requireDefaults = s.boolean("require_defaults", c.requireDefaults);
    s.finish();
}

/// Settles what the chip keys leave open once every level has been read.
void completeChip(ChipSettings& c, const std::string& where) {
    constexpr uint32_t k16MiB = 1u << 24;
    // Settled this late so that a hub's own flash size counts: if the world leaves address_bytes
    // at 0 and a hub asks for 32 MiB, the hub gets 4. Derived earlier from a 16 MiB world chip, it
    // would be 3 and the hub would be refused.
    if (c.addressBytes == 0) c.addressBytes = c.flashSize > k16MiB ? 4 : 3;
    if (c.addressBytes != 3 && c.addressBytes != 4) {
        Section::fail(where + ".address_bytes must be 3 or 4");
    }
    if (c.addressBytes == 3 && c.flashSize > k16MiB) {
        Section::fail(where + ": a flash above 16 MiB needs address_bytes 4");
    }
    if (c.pinShareRegister == c.gpoValueRegister) {
        Section::fail(where + ": pin_share_reg and gpo_value_reg must differ");
    }
}

void readPd(Section s, PdSettings& p) {
    p.version = static_cast<uint16_t>(s.integer("version", p.version, 0, 0xFFFF));
    p.gpioCount = static_cast<int>(s.integer("gpio_count", p.gpioCount, 0, 64));
    s.finish();
}

std::u16string hubText(Section& s, const char* key, const std::string& fallback, size_t limit) {
    const std::string text = s.text(key, fallback);
    std::u16string wide;
    if (!utf8ToUtf16(text, wide)) Section::fail(s.name(key) + " is not valid UTF-8");
    // The limit itself is already too long: with 1024, at most 1023 units pass. The count is in
    // UTF-16 units, so a character outside the basic plane takes two.
    if (wide.size() >= limit) {
        Section::fail(s.name(key) + " is longer than " + std::to_string(limit - 1) +
                      " UTF-16 code units");
    }
    return wide;
}

/// A part (chip or PD device) of a hub: an object of overrides, or false for none.
template <class Settings, class Reader>
bool readPart(Section& hub, const char* key, Settings& settings, Reader reader) {
    const json* v = hub.raw(key);
    // An absent key means the part exists with the inherited settings; `true` says the same, and
    // only `false` removes it.
    if (!v) return true;
    if (v->is_boolean()) return v->get<bool>();
    // The full name goes along, so an error inside reads like "hubs[0].chip.flash_size must be a
    // power of two".
    reader(Section(*v, hub.name(key)), settings);
    return true;
}

// Declared ahead because readHub checks a hub's own faults with it.
void readFaults(Section s, FaultSettings& f);

HubSettings readHub(Section s, const ChipSettings& chip, const PdSettings& pd) {
    HubSettings h;
    h.inst = static_cast<uint32_t>(s.integer("inst", 0, 0, std::numeric_limits<uint32_t>::max()));
    // Keeps the default ids of hubs apart: inst 101 gives TOLVAR-SIM-101 in both the hardware id
    // and the path.
    const std::string serial = "TOLVAR-SIM-" + std::to_string(h.inst);
    h.hwId = hubText(s, "hw_id", "USB\\VID_FFFF&PID_5411\\" + serial, 1024);
    h.path = hubText(s, "path", "\\\\?\\usb#vid_ffff&pid_5411#" + serial, 1034);
    h.level = static_cast<int32_t>(s.integer("level", 1, INT32_MIN, INT32_MAX));
    h.devType = static_cast<int32_t>(s.integer("dev_type", 2, INT32_MIN, INT32_MAX));
    // The copies must be in place before readPart, whose readers use the current values as
    // fallbacks.
    h.chip = chip;
    h.pd = pd;
    h.hasChip = readPart(s, "chip", h.chip, readChip);
    h.hasPd = readPart(s, "pd", h.pd, readPd);
    h.plugged = s.boolean("plugged", h.plugged);
    if (const json* f = s.raw("faults")) {
        // Checked here, applied over the world's faults when the world is built.
        FaultSettings checked;
        readFaults(Section(*f, s.name("faults")), checked);
        // Kept as text because `checked` no longer shows which keys were given and which are
        // defaults. hubFaults needs that difference to override only the given ones.
        h.faults = f->dump();
    }
    s.finish();
    // Runs for a hub without a chip as well, on the settings it inherited.
    completeChip(h.chip, s.name("chip"));
    return h;
}

/// One selectable hub with a chip and a PD device, and one hub of another type with neither.
std::vector<HubSettings> defaultHubs(const ChipSettings& chip, const PdSettings& pd) {
    // Built as JSON and sent through readHub, so the built-in hubs get the same defaults and
    // checks as configured ones. Both inherit the world's settings, so a "chip" object without
    // "hubs" shapes hub 101.
    const json selectable = {{"inst", 101}, {"level", 2}, {"dev_type", 2}};
    const json plain = {{"inst", 102}, {"level", 1}, {"dev_type", 1},
                        {"hw_id", "USB\\VID_FFFF&PID_0001\\TOLVAR-SIM-ROOT"},
                        {"path", "\\\\?\\usb#vid_ffff&pid_0001#tolvar-sim-root"},
                        {"chip", false}, {"pd", false}};
    return {readHub(Section(selectable, "hubs[0]"), chip, pd),
            readHub(Section(plain, "hubs[1]"), chip, pd)};
}

std::vector<HubSettings> readHubs(const json* list, const ChipSettings& chip,
                                  const PdSettings& pd) {
    // Only an absent list brings the built-in hubs; an empty one gives a world with no hubs.
    if (!list) return defaultHubs(chip, pd);
    if (!list->is_array()) Section::fail("hubs must be a list");
    std::vector<HubSettings> hubs;
    std::set<uint32_t> seen;
    for (size_t i = 0; i < list->size(); ++i) {
        const std::string where = "hubs[" + std::to_string(i) + "]";
        hubs.push_back(readHub(Section((*list)[i], where), chip, pd));
        // `inst` falls back to 0, so two hubs that both leave it out collide here as well.
        if (!seen.insert(hubs.back().inst).second) {
            Section::fail(where + ".inst " + std::to_string(hubs.back().inst) + " is used twice");
        }
    }
    return hubs;
}

StuckBit stuckBitNamed(const std::string& name) {
    if (name == "none") return StuckBit::None;
    if (name == "command") return StuckBit::Command;
    if (name == "program") return StuckBit::Program;
    if (name == "crc") return StuckBit::Crc;
    if (name == "ready") return StuckBit::Ready;
    Section::fail("faults.stuck_busy must be none, command, program, crc or ready, not \"" +
                  name + "\"");
}

void readFaults(Section s, FaultSettings& f) {
    // The counters are 32 bits wide; this limit keeps the casts below exact.
    constexpr int64_t kCountMax = std::numeric_limits<uint32_t>::max();
    f.openFailures = static_cast<uint32_t>(s.integer("open_failures", f.openFailures, 0, kCountMax));
    f.i2cConfigFailures =
        static_cast<uint32_t>(s.integer("i2c_config_failures", f.i2cConfigFailures, 0, kCountMax));
    f.accessFailureRate = s.number("access_failure_rate", f.accessFailureRate, 0, 1);
    f.burstDropRate = s.number("burst_drop_rate", f.burstDropRate, 0, 1);
    f.burstCorruptRate = s.number("burst_corrupt_rate", f.burstCorruptRate, 0, 1);
    f.seed = static_cast<uint64_t>(s.integer("seed", static_cast<int64_t>(f.seed), 0,
                                             std::numeric_limits<int64_t>::max()));
    // Read only when present: the text's fallback is "none", which would otherwise wipe out a
    // stuck bit inherited from the base.
    if (s.has("stuck_busy")) f.stuckBusy = stuckBitNamed(s.text("stuck_busy", "none"));
    f.disconnectAfterCalls =
        s.integer("disconnect_after_calls", f.disconnectAfterCalls, -1,
                  std::numeric_limits<int64_t>::max());
    // -1 turns the fault off. 100 fails the update only after its last progress report.
    f.pdUpdateFailAt = static_cast<int32_t>(s.integer("pd_update_fail_at", f.pdUpdateFailAt, -1, 100));
    f.saveCrashAfterBytes = s.integer("save_crash_after_bytes", f.saveCrashAfterBytes, -1,
                                      std::numeric_limits<int64_t>::max());
    f.forgetProgramRegisters = s.boolean("forget_program_registers", f.forgetProgramRegisters);
    f.noRegisterReadback = s.boolean("no_register_readback", f.noRegisterReadback);
    f.successCode = static_cast<uint32_t>(
        s.integer("success_code", f.successCode, 0, std::numeric_limits<uint32_t>::max()));
    // With this value as the success code, a host could not tell a good access from a failed one.
    if (f.successCode == kI2cTransferFailed) {
        Section::fail(s.name("success_code") + " cannot be " +
                      std::to_string(kI2cTransferFailed) +
                      ", the result of a failed access: pick another value");
    }
    s.finish();
}

std::filesystem::path resolve(const std::string& path, const std::filesystem::path& baseDir) {
    const std::filesystem::path p(path);
    return p.is_absolute() ? p : baseDir / p;
}

json parseJson(const std::string& text) {
    try {
        return json::parse(text);
    } catch (const json::parse_error& e) {
        // Rethrown as ConfigError so that loadConfigFile can catch it and put the file name in
        // front.
        throw ConfigError(std::string("not valid JSON: ") + e.what());
    }
}

}  // namespace

SimConfig parseConfig(const std::string& text, const std::filesystem::path& baseDir) {
    const json root = parseJson(text);
    Section s(root, "config");
    SimConfig c;
    c.timeScale = s.number("time_scale", c.timeScale, 0, 1000);
    if (const json* t = s.raw("timing")) readTiming(Section(*t, "timing"), c.timing);
    ChipSettings chip;
    if (const json* v = s.raw("chip")) readChip(Section(*v, "chip"), chip);
    PdSettings pd;
    if (const json* v = s.raw("pd")) readPd(Section(*v, "pd"), pd);
    // Needs `chip` and `pd` complete, since each hub copies them. The order of the keys in the
    // JSON does not matter.
    c.hubs = readHubs(s.raw("hubs"), chip, pd);
    if (const json* f = s.raw("faults")) readFaults(Section(*f, "faults"), c.faults);
    c.persist = s.boolean("persist", true);
    // Read even when nothing is persisted; otherwise finish() would reject a state_dir given along
    // with "persist": false.
    const std::string stateDir = s.text("state_dir", "");
    if (c.persist) c.stateDir = stateDir.empty() ? defaultStateDir() : resolve(stateDir, baseDir);
    c.log = s.text("log", "");
    // "stderr" is a name, not a path, and must not be resolved against the base folder.
    if (!c.log.empty() && c.log != "stderr") c.log = resolve(c.log, baseDir).string();
    s.finish();
    return c;
}

SimConfig loadConfigFile(const std::filesystem::path& file) {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(file, ec);
    if (ec) throw ConfigError("cannot read " + file.string() + ": " + ec.message());
    if (size > kMaxConfigBytes) throw ConfigError(file.string() + " is larger than 1 MiB");
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) throw ConfigError("cannot read " + file.string());
    try {
        // Relative paths in the configuration count from its own folder. The file path is made
        // absolute first, because a bare "sim.json" has an empty parent.
        return parseConfig(text.str(), std::filesystem::absolute(file).parent_path());
    } catch (const ConfigError& e) {
        throw ConfigError(file.string() + ": " + e.what());
    }
}

SimConfig configFromEnvironment() {
    const char* file = std::getenv("RHHUB_SIM_CONFIG");
    // A file that is named but cannot be loaded is an error; the defaults below apply only when
    // the variable is unset or empty.
    if (file && *file) return loadConfigFile(file);
    return parseConfig("{}", std::filesystem::current_path());
}

void applyFault(FaultSettings& faults, const std::string& name, const std::string& value) {
    // Parses without throwing: "3" becomes a number, while "command" and "0x10" are not JSON and
    // go on as texts, the latter to be read as 16 by a fault that takes an integer.
    json parsed = json::parse(value, nullptr, false);
    if (parsed.is_discarded()) parsed = value;  // a bare name such as command
    // Changes a copy, so a refused name or value leaves `faults` as it was.
    FaultSettings updated = faults;
    readFaults(Section(json{{name, parsed}}, "faults"), updated);
    faults = updated;
}

// Keys the hub does not name keep the value from `base`; a hub without faults of its own gets
// `base` unchanged.
FaultSettings hubFaults(const FaultSettings& base, const HubSettings& hub) {
    FaultSettings f = base;
    if (!hub.faults.empty()) readFaults(Section(json::parse(hub.faults), "faults"), f);
    return f;
}

std::filesystem::path defaultStateDir() {
    const std::filesystem::path leaf = std::filesystem::path("tolvar") / "rhhub-sim";
    // A relative value is passed over, since the state folder would then move with the working
    // directory. HOME is held to the same rule.
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && std::filesystem::path(xdg).is_absolute()) {
        return std::filesystem::path(xdg) / leaf;
    }
    if (const char* home = std::getenv("HOME"); home && std::filesystem::path(home).is_absolute()) {
        return std::filesystem::path(home) / ".local" / "state" / leaf;
    }
    // The last resort, when neither variable holds an absolute path.
    return std::filesystem::temp_directory_path() / "tolvar-rhhub-sim";
}

}  // namespace RhSim
