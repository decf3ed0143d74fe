// The hub lock on POSIX: flock on a file in the user's runtime folder ($XDG_RUNTIME_DIR/tolvar,
// else a folder of the user's own in the temporary folder), which also holds the process id of
// the holder for the message of a job that finds the hub busy.

#include "platform/HubLock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tolvar::platform {

struct HubLock::Handle {
    int fd = -1;
};

namespace {

/// A folder of the user's own, made if missing; refused when it belongs to someone else or
/// others may write into it (someone could plant or remove locks there).
bool ownFolder(const std::string& path, std::string& error) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot make the lock folder " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 022) != 0) {
        error = "the lock folder " + path + " is not a folder of this user's own that only they may write to";
        return false;
    }
    return true;
}

std::string lockFolder(std::string& error) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base;
    if (runtime && *runtime == '/') {
        base = runtime;
    } else {
        const char* tmp = std::getenv("TMPDIR");
        base = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/tolvar-" + std::to_string(::geteuid());
        if (!ownFolder(base, error)) return {};
    }
    const std::string folder = base + "/tolvar";
    if (!ownFolder(folder, error)) return {};
    return folder;
}

std::string lockPath(const std::string& name, std::string& error) {
    const std::string folder = lockFolder(error);
    return folder.empty() ? std::string() : folder + "/" + name + ".lock";
}

}  // namespace

HubLock::HubLock(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}

HubLock::~HubLock() {
    if (handle_ && handle_->fd >= 0) {
        ::flock(handle_->fd, LOCK_UN);
        ::close(handle_->fd);
    }
}

std::unique_ptr<HubLock> HubLock::tryTake(const std::string& name, std::string& error) {
    const std::string path = lockPath(name, error);
    if (path.empty()) return nullptr;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "cannot open the lock file " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) error = "cannot lock " + path + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
    auto handle = std::make_unique<Handle>();
    handle->fd = fd;
    return std::unique_ptr<HubLock>(new HubLock(std::move(handle)));
}

std::optional<uint64_t> HubLock::holder(const std::string& name) {
    std::string error;
    const std::string path = lockPath(name, error);
    if (path.empty()) return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    char text[32] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    char* end = nullptr;
    const unsigned long long pid = std::strtoull(text, &end, 10);
    if (end == text || pid == 0) return std::nullopt;
    return pid;
}

}  // namespace Tolvar::platform
