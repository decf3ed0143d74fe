#pragma once

// The start of every job that talks to a chip or a PD device: bind the hub library, list the
// hubs, choose one, take it for the job (one job per hub at a time, across processes) and open it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conductor/ManagedConductor.h"
#include "job/Report.h"
#include "job/Request.h"
#include "platform/CallingConvention.h"

namespace Tolvar::platform {
class HubLock;
}

namespace Tolvar::job {

/// The hub library's device type of the hubs the chip is reached through: the ones the
/// conductor may select.
inline constexpr int32_t kSelectableDevType = 2;

/// A hub as the hub library lists it; texts in UTF-8.
struct HubRecord {
    uint32_t index = 0;
    std::string hwId;
    std::string path;
    int32_t level = 0;
    uint32_t instance = 0;
    int32_t type = 0;
    /// The type of hub the chip is reached through, the one the conductor selects.
    bool selectable() const { return type == kSelectableDevType; }
    HubInfo info() const { return {instance, hwId, path}; }
};

/// Whether a job changes the chip or the PD device (flash, erase, reset, PD update) or only
/// reads (verify, crc, versions).
enum class Access : uint8_t { ReadOnly, Changes };

struct Selection {
    HubRecord hub;
    /// Set when a job that only reads took one of several hubs: which one, for the person.
    std::optional<Wording> note;
};

/// Chooses the hub for a job among `hubs` as listed. A selector that names an instance, or a
/// part of the identifier or path, must match exactly one selectable hub; without one, a job
/// that changes a device needs the only selectable hub, while one that only reads takes the
/// one the conductor selects (the last). Throws a JobError: no device when nothing matches,
/// bad input when more than one could be meant.
TOLVAR_API Selection chooseHub(const std::vector<HubRecord>& hubs, const HubSelector& selector, Access access);

/// A hub text for a line of text: control characters shown as \xNN, so an identifier cannot
/// move the cursor or hide itself.
TOLVAR_API std::string printable(const std::string& text);

/// What a hub's devices tell without being changed or their flash being touched.
struct HubLook {
    /// Another job holds the hub: nothing was read, and this says who.
    std::optional<std::string> busy;
    /// The PD firmware version the device runs; none when it did not answer.
    std::optional<uint16_t> pdVersion;
    /// The hub opened for register access (none of the rest is known when it did not).
    bool opened = false;
    /// The hub's I2C master took the chip's address 0x94.
    bool chipAnswers = false;
    /// The chip is in ISP mode: a job that ended before its reset left it so. None when its
    /// control register could not be read.
    std::optional<bool> ispMode;
};

class TOLVAR_API HubSession {
public:
    /// `hubLibraryLog` turns on the hub library's own log.
    HubSession(ManagedConductor& conductor, bool hubLibraryLog);
    ~HubSession();
    HubSession(const HubSession&) = delete;
    HubSession& operator=(const HubSession&) = delete;

    /// Binds the hub library (if not yet) and lists the hubs. No device when it is missing or,
    /// unless `noneIsFine` (a bench that is empty for now), lists none.
    std::vector<HubRecord> list(bool noneIsFine = false);
    /// Lists the hubs and chooses one; the conductor's PD and reset-all operations then use it.
    Selection select(const HubSelector& selector, Access access);
    /// Takes the hub for this job; busy when another process holds it, after waiting up to
    /// `waitSeconds` (a stop request ends the wait).
    void lock(const HubRecord& hub, uint32_t waitSeconds, const std::function<bool()>& stopRequested = {});
    /// Opens the hub for register access at `speed`.
    void open(const HubRecord& hub, int32_t speed);
    /// Looks at the hub's PD device and chip without changing them, while no other job holds
    /// it: the PD firmware's version and the chip's ISP mode. The hub is held only meanwhile.
    HubLook look(const HubRecord& hub);
    /// The first three in one: the start of a job on a chip.
    HubRecord start(const HubSelector& selector, Access access, uint32_t waitSeconds, int32_t speed,
                    const std::function<bool()>& stopRequested = {}, std::optional<Wording>* note = nullptr);

    ManagedConductor& conductor() { return conductor_; }

private:
    ManagedConductor& conductor_;
    bool hubLibraryLog_;
    bool boundHere_ = false;
    std::unique_ptr<platform::HubLock> lock_;
};

}  // namespace Tolvar::job
