#pragma once

// The bench: which of the configured hubs are plugged in right now, shared by every simulator
// process of a state folder through the file `bench` in it. rhhub-sim writes the file
// (atomically, under the lock of `bench.lock`); each simulator process looks at it at every
// listing, open and access, which costs one stat while it is unchanged. Without the file, or
// for a hub it does not name, a hub is as the configuration has it ("plugged", default true).
//
// The file is JSON: {"hubs": {"101": {"plugged": false, "plugs": 2}}}. `plugs` counts the
// times a hub was plugged in again: a re-plugged hub is a new device, and the handles opened
// on it before stay dead.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "sim/HostFile.h"

namespace RhSim {

struct PlugState {
    bool plugged = true;
    uint32_t plugs = 0;  ///< how often the hub was plugged in again since the bench began

    bool operator==(const PlugState&) const = default;
};

/// The hubs a bench file names, by device instance.
using BenchEntries = std::map<uint32_t, PlugState>;

std::filesystem::path benchFile(const std::filesystem::path& stateDir);
std::filesystem::path benchLockFile(const std::filesystem::path& stateDir);

/// Reads the bench file; a missing file names no hub. False with `error` when it is damaged.
bool readBench(const std::filesystem::path& file, BenchEntries& entries, std::string& error);
/// Replaces the bench file atomically with `entries`.
bool writeBench(const std::filesystem::path& file, const BenchEntries& entries, std::string& error);

/// One process's view of the bench file, read again only when the file changed.
class BenchView {
public:
    /// Watches the bench file of `stateDir`; an empty folder (no persistent state) means no
    /// file: every hub stays as configured.
    void watch(const std::filesystem::path& stateDir);
    /// Looks whether the file changed and reads it if so. False with `error` when the new file
    /// is refused; the view then keeps what it last read.
    bool refresh(std::string& error);
    /// Where hub `inst` stands; `configured` is its "plugged" setting.
    PlugState of(uint32_t inst, bool configured) const;

private:
    std::filesystem::path file_;
    FileStamp stamp_;
    BenchEntries entries_;
};

}  // namespace RhSim
