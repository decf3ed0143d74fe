// The simulator's file primitives on POSIX systems.

#include "sim/HostFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace RhSim {

namespace {

// The text is taken from errno when this is called, so call it right after the failing system
// call, before a close() or another call can overwrite errno.
std::string systemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

/// Why a file system object that is no regular file is refused.
const char* notAFile(mode_t mode) {
    if (S_ISDIR(mode)) return "it is a folder, not a file";
    if (S_ISFIFO(mode)) return "it is a FIFO, not a file";
    if (S_ISSOCK(mode)) return "it is a socket, not a file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a file";
    return "it is not a regular file";
}

// CreateNew fails when the name already exists (O_EXCL), while OpenAlways takes an existing file
// as it is: without O_TRUNC its contents stay.
int openFlags(HostFile::Mode mode) {
    switch (mode) {
    case HostFile::Mode::Read: return O_RDONLY;
    case HostFile::Mode::ReadWrite: return O_RDWR;
    case HostFile::Mode::CreateNew: return O_RDWR | O_CREAT | O_EXCL;
    case HostFile::Mode::OpenAlways: return O_RDWR | O_CREAT;
    }
    return O_RDONLY;
}

}  // namespace

// Any failure of stat, not just a missing file, yields the default stamp. The inode number is part
// of the stamp so that a file renamed over the old one shows as changed even with equal size and
// time.
FileStamp stampOf(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    FileStamp s;
    s.exists = true;
    // Seconds and nanoseconds become one count of nanoseconds: 2 s and 5 ns give 2,000,000,005.
    s.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    s.size = static_cast<uint64_t>(st.st_size);
    s.identity = static_cast<uint64_t>(st.st_ino);
    return s;
}

uint32_t processId() { return static_cast<uint32_t>(::getpid()); }

// A new or renamed file's directory entry is durable only once its folder is synced too. This is
// best effort: the caller learns of no failure.
void flushFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

HostFile::HostFile(HostFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

HostFile& HostFile::operator=(HostFile&& other) noexcept {
    // Without this check a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

std::optional<HostFile> HostFile::open(const std::filesystem::path& path, Mode mode,
                                       std::string& error) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    const int fd = ::open(path.c_str(), openFlags(mode) | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error = errno == ELOOP    ? "it is a symbolic link, not a file"
                : errno == EISDIR ? "it is a folder, not a file"
                                  : systemError("cannot open it");
        return std::nullopt;
    }
    struct stat st {};
    // The type is checked on the open descriptor, not the path, so the object examined is the one
    // used later. A folder opened with Read gets this far and is refused here; the writing modes
    // fail on it above.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = ::fstat(fd, &st) != 0 ? systemError("cannot examine it") : notAFile(st.st_mode);
        ::close(fd);
        return std::nullopt;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    HostFile file;
    file.fd_ = fd;
    return file;
}

bool HostFile::isOpen() const { return fd_ >= 0; }

void HostFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::optional<uint64_t> HostFile::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

// One pread may deliver less than asked: of 100 bytes 60 may come, and the next round reads 40 at
// offset + 60. Reaching the end of the file first is an error, and the buffer may then be partly
// filled.
bool HostFile::readAt(uint64_t offset, void* data, size_t length, std::string& error) const {
    auto* at = static_cast<char*>(data);
    while (length > 0) {
        const ssize_t n = ::pread(fd_, at, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = systemError("cannot read");
            return false;
        }
        if (n == 0) {
            error = "it ends early";
            return false;
        }
        at += n;
        offset += static_cast<uint64_t>(n);
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool HostFile::writeAt(uint64_t offset, const void* data, size_t length, std::string& error) {
    const auto* at = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = ::pwrite(fd_, at, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure too, since a loop that makes no progress would never end.
        if (n <= 0) {
            error = systemError("cannot write");
            return false;
        }
        at += n;
        offset += static_cast<uint64_t>(n);
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool HostFile::resize(uint64_t length, std::string& error) {
    if (::ftruncate(fd_, static_cast<off_t>(length)) == 0) return true;
    error = systemError("cannot set its length");
    return false;
}

bool HostFile::flush(std::string& error) {
    if (::fsync(fd_) == 0) return true;
    error = systemError("cannot flush it to the disk");
    return false;
}

// Locks the single byte at `offset`, so different offsets are independent locks. These are POSIX
// record locks: they belong to the process, do not exclude a second lock by the same process, and
// vanish when it closes any descriptor of the file.
HostFile::Lock HostFile::lock(uint64_t offset, bool wait) {
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(offset);
    range.l_len = 1;
    while (::fcntl(fd_, wait ? F_SETLKW : F_SETLK, &range) != 0) {
        if (errno == EINTR) continue;
        // POSIX allows either code for a range that another process has locked.
        return errno == EACCES || errno == EAGAIN ? Lock::HeldElsewhere : Lock::Failed;
    }
    return Lock::Taken;
}

void HostFile::unlock(uint64_t offset) {
    struct flock range {};
    range.l_type = F_UNLCK;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(offset);
    range.l_len = 1;
    ::fcntl(fd_, F_SETLK, &range);
}

}  // namespace RhSim
