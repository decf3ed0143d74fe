#pragma once

// A process's exclusive hold on a hub, as an open handle holds a real USB device: a lock on one
// byte of the hub's lock file in the state folder, taken when the process opens its first
// handle on the hub and let go when it closes its last one, or when the process ends, since the
// operating system drops the locks of a dead process. Within the process any number of handles
// share the hold. Each plug-in of the hub has a byte of its own, so a re-plugged hub is a new
// device that a process still holding handles on the unplugged one does not keep from others.
// The holder writes its process id at the start of the file, for the refusal to name it.

#include <cstdint>
#include <filesystem>
#include <string>

#include "sim/HostFile.h"

namespace RhSim {

class HubHold {
public:
    /// Takes the hold of plug-in `plugs` of the hub whose lock file is `file`; false with
    /// `why` ("hub 101 is open in process 4242").
    bool take(const std::filesystem::path& file, uint32_t plugs, std::string& why);
    void release();
    /// True in the process that took the hold; a forked child holds none of its parent's locks.
    bool held() const { return held_ && owner_ == processId(); }

    /// Whether some process holds plug-in `plugs` of the hub whose lock file is `file`, and
    /// which (`pid`, 0 when it did not say). For a look from outside, as rhhub-sim list takes
    /// it: never from a process that holds hubs itself, whose record locks it would drop.
    static bool heldElsewhere(const std::filesystem::path& file, uint32_t plugs, uint32_t& pid);

private:
    HostFile file_;  ///< one per hub and process: closing another would drop a record lock
    bool held_ = false;
    uint32_t owner_ = 0;
    uint64_t byte_ = 0;
};

}  // namespace RhSim
