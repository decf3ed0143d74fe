// rhhub-sim: plugs the simulated hubs of a bench in and out while tools run, and lists them.
//
//   rhhub-sim [--config FILE] plug INST...
//   rhhub-sim [--config FILE] unplug INST...
//   rhhub-sim [--config FILE] list [--json]
//
// It reads the simulator's configuration (RHHUB_SIM_CONFIG, or --config) for the hubs and the
// state folder, and writes the folder's bench file, which every simulator process watches.
// Exit codes: 0 done, 1 the bench file cannot be read or written, 2 bad input.

#include <algorithm>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "sim/Bench.h"
#include "sim/HubHold.h"
#include "sim/SimConfig.h"
#include "sim/StateFile.h"
#include "sim/Utf16.h"

namespace {

using namespace RhSim;

// Changes or prints the plug state that the configuration and the bench file together describe.
// main parses the command line and hands over to plug() or list(), which both begin with
// loadBench(); plug() then takes the lock, reads the bench file again, applies the changes and
// writes it back. A hub without an entry in the bench file counts as its configuration says, with
// a plug count of 0. Failures print one message to stderr and travel up as the exit code.
constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kBadInput = 2;

// Returns the code it was given, so that a caller can report and leave in one statement.
int fail(int code, const std::string& message) {
    std::cerr << "rhhub-sim: " << message << "\n";
    return code;
}

/// The bench file locked against other rhhub-sim runs while it is read, changed and written.
class BenchLock {
public:
    // Creates the state folder first, because the lock file lies in it and a first run may find no
    // folder. On failure `error` names the path concerned and the caller must not go on to write.
    bool take(const std::filesystem::path& stateDir, std::string& error) {
        std::error_code ec;
        std::filesystem::create_directories(stateDir, ec);
        if (ec) {
            error = "cannot create the state folder " + stateDir.string() + ": " + ec.message();
            return false;
        }
        auto file = HostFile::open(benchLockFile(stateDir), HostFile::Mode::OpenAlways, error);
        if (!file) {
            error = benchLockFile(stateDir).string() + ": " + error;
            return false;
        }
        // The open file moves into the member before it is locked, so it stays open after this
        // method returns. The BenchLock must therefore live until the bench has been written.
        file_ = std::move(*file);
        if (file_.lock(0, true) != HostFile::Lock::Taken) {
            error = "cannot lock " + benchLockFile(stateDir).string();
            return false;
        }
        return true;
    }

private:
    HostFile file_;
};

// `entries` is keyed by device instance and may lack configured hubs; users of it fall back to the
// hub's configured `plugged` value.
struct Bench {
    SimConfig config;
    BenchEntries entries;
};

// Reads without the lock, which is enough for listing and for checking input. A refused
// configuration, or one that keeps no state, gives exit code 2; an unreadable bench file gives 1.
int loadBench(const std::string& configFile, Bench& bench) {
    try {
        bench.config = configFile.empty() ? configFromEnvironment() : loadConfigFile(configFile);
    } catch (const ConfigError& e) {
        return fail(kBadInput, std::string("configuration refused: ") + e.what());
    }
    if (!bench.config.persist) {
        return fail(kBadInput, "the configuration keeps no state (\"persist\": false): its hubs "
                               "cannot be plugged in or out from outside");
    }
    std::string error;
    if (!readBench(benchFile(bench.config.stateDir), bench.entries, error)) {
        return fail(kFailed, "bench file " + benchFile(bench.config.stateDir).string() +
                                 " refused: " + error + "; remove it to start the bench afresh");
    }
    return kDone;
}

// Returns null for an instance that is not configured. The pointer refers into `config.hubs` and
// is valid only while that list is unchanged.
const HubSettings* configuredHub(const SimConfig& config, uint32_t inst) {
    for (const HubSettings& h : config.hubs) {
        if (h.inst == inst) return &h;
    }
    return nullptr;
}

std::string instances(const SimConfig& config) {
    std::string list;
    for (const HubSettings& h : config.hubs) list += (list.empty() ? "" : ", ") + std::to_string(h.inst);
    return list.empty() ? "none" : list;
}

int plug(const std::string& configFile, const std::vector<uint32_t>& insts, bool plugIn) {
    Bench bench;
    if (const int code = loadBench(configFile, bench); code != kDone) return code;
    // Every number is checked before anything is changed, so one unknown hub refuses the whole
    // command and leaves the bench file as it was.
    for (uint32_t inst : insts) {
        if (!configuredHub(bench.config, inst)) {
            return fail(kBadInput, "no hub " + std::to_string(inst) +
                                       " in the configuration; its hubs: " + instances(bench.config));
        }
    }
    // Read again under the lock: another run may have changed the bench meanwhile.
    BenchLock lock;
    std::string error;
    if (!lock.take(bench.config.stateDir, error)) return fail(kFailed, error);
    const std::filesystem::path file = benchFile(bench.config.stateDir);
    // Done under the lock, so no other run that takes this lock can be in the middle of its own
    // write.
    removeStaleTemporaries(file);
    if (!readBench(file, bench.entries, error)) {
        return fail(kFailed, "bench file " + file.string() + " refused: " + error);
    }
    std::vector<std::string> lines;
    // The set sorts the numbers and drops repeats: 102 101 102 is handled as 101, then 102. A
    // repeat would otherwise be reported as already plugged in or unplugged by this same command.
    for (uint32_t inst : std::set<uint32_t>(insts.begin(), insts.end())) {
        const auto known = bench.entries.find(inst);
        PlugState state = known != bench.entries.end()
                              ? known->second
                              : PlugState{configuredHub(bench.config, inst)->plugged, 0};
        const std::string name = "hub " + std::to_string(inst);
        // A hub already in the wanted state keeps its plug count, so handles open on it are not
        // made stale by a needless plug command.
        if (state.plugged == plugIn) {
            lines.push_back(name + " was already " + (plugIn ? "plugged in" : "unplugged"));
            continue;
        }
        // A hub plugged in again is a new device: handles opened before stay dead.
        if (plugIn) ++state.plugs;
        state.plugged = plugIn;
        // Adds the hub's first entry or replaces the old one. A hub configured as plugged starts
        // at {true, 0}; unplugging stores {false, 0} and plugging in again stores {true, 1}.
        bench.entries[inst] = state;
        lines.push_back(name + (plugIn ? " plugged in" : " unplugged"));
    }
    // The lines are printed only after the write has succeeded, so a failed run does not claim a
    // change.
    if (!writeBench(file, bench.entries, error)) return fail(kFailed, error);
    for (const std::string& line : lines) std::cout << line << "\n";
    return kDone;
}

int list(const std::string& configFile, bool asJson) {
    Bench bench;
    if (const int code = loadBench(configFile, bench); code != kDone) return code;
    // Starts as an array so that a configuration without hubs prints [] and not null.
    nlohmann::json hubs = nlohmann::json::array();
    for (const HubSettings& h : bench.config.hubs) {
        const auto known = bench.entries.find(h.inst);
        const PlugState state = known != bench.entries.end() ? known->second : PlugState{h.plugged, 0};
        uint32_t pid = 0;
        const auto lockFile = bench.config.stateDir / (hubFileStem(h.inst, h.hwId) + ".lock");
        // An unplugged hub is reported as not open without a look at its lock file. `pid` starts
        // at 0 and is shown only when the check filled it in, so a hub can be listed as open
        // without a process number.
        const bool open = state.plugged && HubHold::heldElsewhere(lockFile, state.plugs, pid);
        const std::string id = utf16ToUtf8(h.hwId);
        if (asJson) {
            nlohmann::json hub = {{"inst", h.inst}, {"hw_id", id}, {"plugged", state.plugged},
                                  {"plugs", state.plugs}, {"open", open}};
            if (open && pid) hub["process"] = pid;
            hubs.push_back(hub);
            continue;
        }
        std::string line = std::to_string(h.inst);
        // Pads the number to a 12-character column. The longest uint32_t has ten digits, so at
        // least two spaces follow it.
        line.resize(std::max<size_t>(line.size() + 2, 12), ' ');
        line += state.plugged ? "plugged    " : "unplugged  ";
        line += id;
        if (open) line += pid ? "  (open in process " + std::to_string(pid) + ")" : "  (open)";
        std::cout << line << "\n";
    }
    // Printed once after the loop, so that the output is a single JSON document.
    if (asJson) std::cout << nlohmann::json{{"state_dir", bench.config.stateDir.string()}, {"hubs", hubs}}.dump(2) << "\n";
    return kDone;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Plugs the hub simulator's hubs in and out, and lists them"};
    // Zero commands are allowed here so that a missing command reaches the check below, which
    // names the usable ones.
    app.require_subcommand(0, 1);
    std::string configFile;
    app.add_option("--config", configFile, "simulator configuration (default: RHHUB_SIM_CONFIG)");
    std::vector<uint32_t> plugged;
    std::vector<uint32_t> unplugged;
    bool asJson = false;
    CLI::App* plugCmd = app.add_subcommand("plug", "plug hubs in (a new device each: old handles stay dead)");
    plugCmd->add_option("INST", plugged, "device instances of configured hubs")->required();
    CLI::App* unplugCmd = app.add_subcommand("unplug", "unplug hubs: their open handles fail in every process");
    unplugCmd->add_option("INST", unplugged, "device instances of configured hubs")->required();
    CLI::App* listCmd = app.add_subcommand("list", "each configured hub, plugged or unplugged");
    listCmd->add_flag("--json", asJson, "one JSON document");
    // Set after the commands, which would inherit it: an unknown command is named below.
    app.allow_extras();
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Replaces CLI11's own exit codes with this tool's code 2.
        return fail(kBadInput, std::string(e.what()) + " (--help shows the usage)");
    }
    // A subcommand converts to true once it has been parsed. If none was, the first leftover word
    // is named as the unknown command.
    if (!*plugCmd && !*unplugCmd && !*listCmd) {
        const std::vector<std::string> rest = app.remaining();
        const std::string what = rest.empty() ? "no command" : "unknown command " + rest.front();
        return fail(kBadInput, what + ": give plug INST..., unplug INST... or list (--help shows the usage)");
    }
    try {
        if (*plugCmd) return plug(configFile, plugged, true);
        if (*unplugCmd) return plug(configFile, unplugged, false);
        // The check above leaves only the list command at this point.
        return list(configFile, asJson);
    } catch (const std::exception& e) {
        // Catches what loadBench() does not turn into a message itself, such as file system or
        // JSON errors, so that they end with code 1 and not in a terminated process.
        return fail(kFailed, e.what());
    }
}
