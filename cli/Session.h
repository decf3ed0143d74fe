#pragma once

// One conversation with the hub library for a command: the hub chosen, taken for the command and
// opened through the job layer, with the library's trace and console lines caught for the whole
// session and shown only with --verbose.

#include <cstdint>
#include <optional>
#include <vector>

#include "cli/Console.h"
#include "conductor/ManagedConductor.h"
#include "job/Hubs.h"

namespace Tolvar::cli {

class Session {
public:
    explicit Session(Console& console);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    ManagedConductor& conductor() { return conductor_; }
    job::HubSession& hubs() { return hubs_; }

    /// Binds the hub library and lists the hubs (exit 3 when it is missing or lists none).
    std::vector<job::HubRecord> listHubs();
    /// Chooses the hub and takes it for this command; a note on which of several was taken goes
    /// to the person as a warning. The PD and reset-all operations then use it.
    job::HubRecord take(const job::HubSelector& selector, job::Access access, uint32_t waitLockSeconds);
    /// Opens a hub taken with take() for register access at `speed`.
    void open(const job::HubRecord& hub, int32_t speed);
    /// take(), then opens the hub for register access at `speed`.
    job::HubRecord open(const job::HubSelector& selector, job::Access access, uint32_t waitLockSeconds, int32_t speed);

private:
    Console& console_;
    ManagedConductor conductor_;
    job::HubSession hubs_;
};

}  // namespace Tolvar::cli
