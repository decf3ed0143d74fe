#pragma once

// One conversation with the hub library through ManagedConductor: bind it, find and choose the
// hub, open it, prepare the chip. Each step that fails throws a Failure with the exit code and
// the line for the person at the bench. The library's trace and console lines are caught for
// the whole session and shown only with --verbose.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/Console.h"
#include "conductor/ManagedConductor.h"

namespace Tolvar::cli {

/// A hub as the hub library lists it.
struct HubRecord {
    uint32_t index = 0;
    std::string hwId;
    std::string path;
    int32_t level = 0;
    uint32_t instance = 0;
    int32_t type = 0;
    bool selectable() const { return type == 2; }  // the type the conductor selects
};

/// Reads the hub report that SearchDevice writes on the console channel.
std::vector<HubRecord> parseHubReport(const std::vector<std::string>& lines);

/// The chip settings common to every command that talks to the chip.
struct ChipSettings {
    int variant = 0;  // 1 to 4
    bool fourByte = false;
    int32_t speed = 0;
};

class Session {
public:
    explicit Session(Console& console);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    ManagedConductor& conductor() { return conductor_; }

    /// Binds the hub library and lists the hubs (exit 3 when it is missing or lists none).
    std::vector<HubRecord> listHubs();
    /// Lists the hubs and selects `device` (a hub instance), or the one the library selects,
    /// for the PD and reset-all operations. Exit 3 when there is no such selectable hub.
    HubRecord select(std::optional<uint32_t> device);
    /// Opens the selected hub for register access.
    void open(const HubRecord& hub, int32_t speed);
    /// Applies the settings, enters ISP mode and writes the chip's default values.
    void enterIsp(const ChipSettings& settings);
    /// Lifts the hardware and the software write protection.
    void unprotect(int32_t pinShare, int32_t gpoValue);
    /// After a step failed: whether the hub still opens (false: it is gone). Re-opens it.
    bool hubStillThere();
    const HubRecord& hub() const { return hub_; }

private:
    /// Loads the hub library: the file of --hub-library, or RhHubAPI.dll beside libtolvar.
    void bindHubLibrary();

    Console& console_;
    ManagedConductor conductor_;
    std::mutex consoleMutex_;  // PD progress lines arrive on the hub library's thread
    std::vector<std::string> consoleLines_;
    HubRecord hub_;
    int32_t speed_ = 0;
};

}  // namespace Tolvar::cli
