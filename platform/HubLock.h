#pragma once

// A lock that one process at a time holds on one hub, so that two jobs never send their
// register sequences to the same chip at once. The operating system drops it when its process
// ends, however it ends.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Tolvar::platform {

class HubLock {
public:
    /// Takes the lock named `name` (letters, digits, '-' and '_' only) if no other process holds
    /// it; null when one does (or, with `error`, when the lock itself cannot be made).
    static std::unique_ptr<HubLock> tryTake(const std::string& name, std::string& error);
    /// The process that holds the lock `name`, as far as it said so; none when unknown.
    static std::optional<uint64_t> holder(const std::string& name);

    ~HubLock();
    HubLock(const HubLock&) = delete;
    HubLock& operator=(const HubLock&) = delete;

private:
    struct Handle;
    explicit HubLock(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
};

}  // namespace Tolvar::platform
