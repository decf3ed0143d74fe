#pragma once

// The few operating-system calls the simulator makes on the files of its state folder: open a
// regular file (and nothing else: a FIFO or a folder in a state file's place is refused, never
// waited on or read as data), read and write it at offsets, grow it sparsely, make it durable,
// lock byte ranges of it, and tell cheaply whether a file changed. sim/posix/HostFile.cpp and
// sim/windows/HostFile.cpp supply them; everything else is portable.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace RhSim {

/// What the file system says about a file without opening it: enough to see that a small file
/// which another process replaces has changed.
struct FileStamp {
    bool exists = false;
    int64_t modified = 0;   ///< last write, in the platform's finest unit
    uint64_t size = 0;
    uint64_t identity = 0;  ///< the inode on POSIX (a replaced file is a new one); 0 on Windows

    bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const std::filesystem::path& path);

/// This process's identifier, as the operating system's tools show it.
uint32_t processId();

/// Makes a rename in `folder` durable; Windows has no counterpart and needs none.
void flushFolder(const std::filesystem::path& folder);

/// One open regular file. Move-only; closing it releases the locks this process holds on it.
class HostFile {
public:
    enum class Mode {
        Read,       ///< an existing file, read only
        ReadWrite,  ///< an existing file
        CreateNew,  ///< a new file; fails when the name exists
        OpenAlways  ///< read and write; created empty when missing
    };
    enum class Lock { Taken, HeldElsewhere, Failed };

    HostFile() = default;
    HostFile(HostFile&& other) noexcept;
    HostFile& operator=(HostFile&& other) noexcept;
    HostFile(const HostFile&) = delete;
    HostFile& operator=(const HostFile&) = delete;
    ~HostFile() { close(); }

    /// Opens `path`; nullopt with `error` saying why, such as "it is a FIFO, not a file". A
    /// symbolic link is refused too: the simulator writes only files it made itself.
    static std::optional<HostFile> open(const std::filesystem::path& path, Mode mode,
                                        std::string& error);

    bool isOpen() const;
    void close();
    /// The file's length now; nullopt when the system cannot tell.
    std::optional<uint64_t> size() const;
    /// Reads exactly `length` bytes at `offset`; false with `error` on a short or failed read.
    bool readAt(uint64_t offset, void* data, size_t length, std::string& error) const;
    /// Writes all `length` bytes at `offset`; false with `error`.
    bool writeAt(uint64_t offset, const void* data, size_t length, std::string& error);
    /// Sets the length; new bytes read 0 and take no disk space where the file system allows.
    bool resize(uint64_t length, std::string& error);
    /// Makes what was written durable on the disk.
    bool flush(std::string& error);
    /// Locks the one byte at `offset` for this process alone (advisory on POSIX, where it is a
    /// record lock: a forked child is another holder, as a separate process is). `wait` blocks
    /// until the holder lets go. The lock ends with unlock(), close() or the process.
    Lock lock(uint64_t offset, bool wait);
    void unlock(uint64_t offset);

private:
#if defined(_WIN32)
    void* handle_ = nullptr;  ///< a Win32 HANDLE; null when closed
#else
    int fd_ = -1;
#endif
};

}  // namespace RhSim
