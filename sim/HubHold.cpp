/*
 * Keeps a hub to one process at a time through an exclusive lock on one byte of a lock file.
 * Taking the hold locks the byte and then records the process id at the start of the file; a
 * refused caller reads that id to name the holder. The lock alone decides, so an id left by an
 * ended process does no harm.
 */
#include "sim/HubHold.h"

#include <cstdlib>

namespace RhSim {

namespace {

/// The locked bytes lie past the process id, which Windows then still lets others read.
constexpr uint64_t kFirstLockedByte = 4096;
constexpr size_t kIdLength = 16;

// Each plugs value has its own byte, so 3 locks offset 4099 and does not clash with 4.
uint64_t lockedByte(uint32_t plugs) { return kFirstLockedByte + plugs; }

uint32_t recordedHolder(const HostFile& file) {
    char text[kIdLength + 1] = {};
    std::string error;
    // A file too short to hold an id yields 0, which callers treat as holder unknown.
    if (!file.readAt(0, text, kIdLength, error)) return 0;
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

}  // namespace

bool HubHold::take(const std::filesystem::path& file, uint32_t plugs, std::string& why) {
    // Must precede the change of byte_ below, or the old byte would stay locked.
    release();
    if (owner_ != processId()) file_.close();  // a forked child's copy locks nothing
    if (!file_.isOpen()) {
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
        std::string error;
        std::optional<HostFile> opened = HostFile::open(file, HostFile::Mode::OpenAlways, error);
        if (!opened) {
            why = "lock file " + file.string() + " unusable: " + error;
            return false;
        }
        file_ = std::move(*opened);
    }
    byte_ = lockedByte(plugs);
    switch (file_.lock(byte_, false)) {
    case HostFile::Lock::Taken: break;
    case HostFile::Lock::HeldElsewhere: {
        const uint32_t pid = recordedHolder(file_);
        why = pid ? "it is open in process " + std::to_string(pid) : "it is open in another process";
        return false;
    }
    case HostFile::Lock::Failed:
        why = "lock file " + file.string() + " cannot be locked";
        return false;
    }
    held_ = true;
    owner_ = processId();
    std::string id = std::to_string(owner_);
    // Padding to a fixed width overwrites a longer earlier id; strtoul stops at the first space.
    id.resize(kIdLength, ' ');
    id.back() = '\n';
    std::string ignored;
    file_.writeAt(0, id.data(), id.size(), ignored);
    return true;
}

void HubHold::release() {
    if (held()) file_.unlock(byte_);
    held_ = false;
}

bool HubHold::heldElsewhere(const std::filesystem::path& file, uint32_t plugs, uint32_t& pid) {
    pid = 0;
    std::string error;
    // ReadWrite, unlike OpenAlways, does not create the file, so a mere look leaves no trace.
    std::optional<HostFile> f = HostFile::open(file, HostFile::Mode::ReadWrite, error);
    if (!f) return false;  // no lock file: never opened
    const uint64_t byte = lockedByte(plugs);
    if (f->lock(byte, false) == HostFile::Lock::Taken) {
        f->unlock(byte);
        return false;
    }
    pid = recordedHolder(*f);
    return true;
}

}  // namespace RhSim
