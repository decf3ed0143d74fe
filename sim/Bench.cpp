/*
 * Converts between the JSON bench file and a map of plug states, and caches that map for a
 * process. readBench accepts one strict shape, handing each hub to parseEntry, and writeBench
 * produces that same shape. BenchView::refresh compares file stamps before it parses, and `of`
 * answers from the last accepted map without touching the disk, so callers refresh first.
 */
#include "sim/Bench.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "sim/StateFile.h"

namespace RhSim {

namespace {

using nlohmann::json;

constexpr uint64_t kBenchLimit = 1u << 20;

bool parseEntry(const std::string& key, const json& value, BenchEntries& entries,
                std::string& error) {
    size_t used = 0;
    unsigned long long inst = 0;
    try {
        inst = std::stoull(key, &used, 10);
    } catch (const std::exception&) {
        used = 0;
    }
    // The whole key must be a number: "12x" stops after 2 of 3 characters and is refused. "-1"
    // wraps to a huge value and fails the range check.
    if (used == 0 || used != key.size() || inst > std::numeric_limits<uint32_t>::max()) {
        error = "\"" + key + "\" is no device instance";
        return false;
    }
    // On a value that is not an object, find gives end(), so these lookups can precede the
    // is_object check.
    const auto plugged = value.find("plugged");
    const auto plugs = value.find("plugs");
    if (!value.is_object() || plugged == value.end() || !plugged->is_boolean() ||
        plugs == value.end() || !plugs->is_number_unsigned() ||
        plugs->get<uint64_t>() > std::numeric_limits<uint32_t>::max() || value.size() != 2) {
        error = "hub " + key + " must be {\"plugged\": true or false, \"plugs\": a count}";
        return false;
    }
    entries[static_cast<uint32_t>(inst)] = {plugged->get<bool>(), plugs->get<uint32_t>()};
    return true;
}

}  // namespace

std::filesystem::path benchFile(const std::filesystem::path& stateDir) { return stateDir / "bench"; }

std::filesystem::path benchLockFile(const std::filesystem::path& stateDir) {
    return stateDir / "bench.lock";
}

bool readBench(const std::filesystem::path& file, BenchEntries& entries, std::string& error) {
    entries.clear();
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link is not taken for a missing file.
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return true;
    std::vector<uint8_t> bytes;
    if (!readSmallFile(file, kBenchLimit, bytes, error)) return false;
    // With exceptions off, malformed text gives a discarded value, which is no object and is
    // refused below.
    const json root = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    const auto hubs = root.is_object() ? root.find("hubs") : root.end();
    if (root.is_discarded() || !root.is_object() || hubs == root.end() || !hubs->is_object() ||
        root.size() != 1) {
        error = "it is not a bench file ({\"hubs\": {...}})";
        return false;
    }
    for (const auto& [key, value] : hubs->items()) {
        // A refusal here leaves the entries parsed so far in `entries`.
        if (!parseEntry(key, value, entries, error)) return false;
    }
    return true;
}

bool writeBench(const std::filesystem::path& file, const BenchEntries& entries, std::string& error) {
    json hubs = json::object();
    for (const auto& [inst, state] : entries) {
        hubs[std::to_string(inst)] = {{"plugged", state.plugged}, {"plugs", state.plugs}};
    }
    const std::string text = json{{"hubs", hubs}}.dump(2) + "\n";
    return replaceFileAtomically(file, std::vector<uint8_t>(text.begin(), text.end()), -1, error);
}

void BenchView::watch(const std::filesystem::path& stateDir) {
    file_ = stateDir.empty() ? std::filesystem::path() : benchFile(stateDir);
    stamp_ = {};
    entries_.clear();
}

bool BenchView::refresh(std::string& error) {
    if (file_.empty()) return true;
    const FileStamp now = stampOf(file_);
    if (now == stamp_) return true;
    // Stored before the read, so a refused file is reported once and not parsed again until it
    // changes. A file replaced during the read gets a new stamp and is read next time.
    stamp_ = now;
    // Read into a separate map because readBench clears and partly fills its output even when it
    // fails.
    BenchEntries read;
    if (!readBench(file_, read, error)) {
        error = "bench file " + file_.string() + " refused: " + error +
                "; the hubs stay as they were (rhhub-sim plug or unplug writes a new one)";
        return false;
    }
    entries_ = std::move(read);
    return true;
}

PlugState BenchView::of(uint32_t inst, bool configured) const {
    const auto it = entries_.find(inst);
    // With 101 stored as {false, 2}, of(101, true) gives {false, 2}, while an unnamed 102 gives
    // {true, 0}.
    return it == entries_.end() ? PlugState{configured, 0} : it->second;
}

}  // namespace RhSim
