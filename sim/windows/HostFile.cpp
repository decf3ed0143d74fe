// The simulator's file primitives on Windows. Only Win32-specific code belongs here.

#include "sim/HostFile.h"

#include <windows.h>
#include <winioctl.h>

namespace RhSim {

namespace {

// Call it right after the call that failed, before another Win32 call can replace the thread's
// last error. The system's text ends in a full stop and a line end, which are cut so that the
// message can stand inside a sentence; a code without a text gives "error 1234".
std::string systemError(const char* what) {
    const DWORD code = GetLastError();
    char text[256] = {};
    // No arguments are passed for inserts such as %1, so they must be left as they are.
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, text, sizeof text, nullptr);
    std::string message(text, n);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
        message.pop_back();
    }
    return std::string(what) + ": " + (message.empty() ? "error " + std::to_string(code) : message);
}

HANDLE native(void* handle) { return static_cast<HANDLE>(handle); }

// Splits the offset into its two 32-bit halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
OVERLAPPED at(uint64_t offset) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}

// None of these empties an existing file: CREATE_NEW fails on one, and OPEN_ALWAYS opens it with
// its content kept.
DWORD disposition(HostFile::Mode mode) {
    switch (mode) {
    case HostFile::Mode::Read:
    case HostFile::Mode::ReadWrite: return OPEN_EXISTING;
    case HostFile::Mode::CreateNew: return CREATE_NEW;
    case HostFile::Mode::OpenAlways: return OPEN_ALWAYS;
    }
    return OPEN_EXISTING;
}

}  // namespace

// A path whose attributes cannot be read gives a default stamp. The time is the raw FILETIME, in
// steps of 100 ns, so it suits comparison with other stamps from this function but is not a Unix
// time.
FileStamp stampOf(const std::filesystem::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return {};
    FileStamp s;
    s.exists = true;
    s.modified = static_cast<int64_t>((uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
                                      data.ftLastWriteTime.dwLowDateTime);
    s.size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    return s;
}

uint32_t processId() { return static_cast<uint32_t>(GetCurrentProcessId()); }

void flushFolder(const std::filesystem::path&) {}

HostFile::HostFile(HostFile&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

// The file held so far is closed first, or its handle would leak. Without the self-test, a move
// onto itself would close the file and lose it.
HostFile& HostFile::operator=(HostFile&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

std::optional<HostFile> HostFile::open(const std::filesystem::path& path, Mode mode,
                                       std::string& error) {
    // Asked by path because this call describes a link itself, while CreateFileW below would
    // follow it. A path that does not exist passes, and the mode then decides whether it is
    // created.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            error = "it is a folder, not a file";
            return std::nullopt;
        }
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            error = "it is a symbolic link, not a file";
            return std::nullopt;
        }
    }
    const DWORD access = mode == Mode::Read ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    // Others may read, write, and rename over the file while it is open, as on POSIX.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, disposition(mode),
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // Failure is INVALID_HANDLE_VALUE, not null, so null stays free to mean a closed file in
    // handle_.
    if (h == INVALID_HANDLE_VALUE) {
        error = systemError("cannot open it");
        return std::nullopt;
    }
    // Names such as NUL open without an error. No HostFile owns the handle yet, so it is closed by
    // hand.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        error = "it is a device, not a file";
        return std::nullopt;
    }
    HostFile file;
    file.handle_ = h;
    return file;
}

bool HostFile::isOpen() const { return handle_ != nullptr; }

void HostFile::close() {
    if (handle_) CloseHandle(native(handle_));
    handle_ = nullptr;
}

std::optional<uint64_t> HostFile::size() const {
    LARGE_INTEGER length{};
    if (!GetFileSizeEx(native(handle_), &length)) return std::nullopt;
    return static_cast<uint64_t>(length.QuadPart);
}

// Reads exactly length bytes or fails; after a failure the buffer may be partly filled. The handle
// is opened without FILE_FLAG_OVERLAPPED, so each call blocks, yet takes its position from the
// structure and not from the file pointer.
bool HostFile::readAt(uint64_t offset, void* data, size_t length, std::string& error) const {
    auto* into = static_cast<char*>(data);
    while (length > 0) {
        OVERLAPPED o = at(offset);
        // ReadFile counts in 32 bits, so a request goes in pieces of at most 1 GiB: 2.5 GiB takes
        // at least three rounds.
        const DWORD chunk = length > (1u << 30) ? (1u << 30) : static_cast<DWORD>(length);
        DWORD n = 0;
        if (!ReadFile(native(handle_), into, chunk, &n, &o)) {
            if (GetLastError() == ERROR_HANDLE_EOF) {
                error = "it ends early";
            } else {
                error = systemError("cannot read");
            }
            return false;
        }
        if (n == 0) {
            error = "it ends early";
            return false;
        }
        into += n;
        offset += n;
        length -= n;
    }
    return true;
}

bool HostFile::writeAt(uint64_t offset, const void* data, size_t length, std::string& error) {
    const auto* from = static_cast<const char*>(data);
    while (length > 0) {
        OVERLAPPED o = at(offset);
        const DWORD chunk = length > (1u << 30) ? (1u << 30) : static_cast<DWORD>(length);
        DWORD n = 0;
        // Zero bytes written counts as a failure, as the loop would otherwise never end. Earlier
        // rounds stay written.
        if (!WriteFile(native(handle_), from, chunk, &n, &o) || n == 0) {
            error = systemError("cannot write");
            return false;
        }
        from += n;
        offset += n;
        length -= n;
    }
    return true;
}

bool HostFile::resize(uint64_t length, std::string& error) {
    // A sparse file takes disk space only where it was written; where the file system has no
    // sparse files the request fails and the file is merely long.
    DWORD returned = 0;
    DeviceIoControl(native(handle_), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(length);
    // SetEndOfFile cuts or extends at the file pointer, so the pointer is moved first. Moving it
    // does not disturb readAt and writeAt, which pass their own offsets.
    if (SetFilePointerEx(native(handle_), end, nullptr, FILE_BEGIN) && SetEndOfFile(native(handle_))) {
        return true;
    }
    error = systemError("cannot set its length");
    return false;
}

// FlushFileBuffers needs write access, so this fails on a file opened with Mode::Read.
bool HostFile::flush(std::string& error) {
    if (FlushFileBuffers(native(handle_))) return true;
    error = systemError("cannot flush it to the disk");
    return false;
}

// Locks the single byte at offset, which may lie past the end of the file. The lock belongs to
// this handle, so a second handle in the same process finds it held too. Windows enforces it:
// another handle cannot read or write that byte meanwhile.
HostFile::Lock HostFile::lock(uint64_t offset, bool wait) {
    OVERLAPPED o = at(offset);
    const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (LockFileEx(native(handle_), flags, 0, 1, 0, &o)) return Lock::Taken;
    const DWORD code = GetLastError();
    return code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING ? Lock::HeldElsewhere
                                                                     : Lock::Failed;
}

// The range must match the one lock() took: the same offset, one byte.
void HostFile::unlock(uint64_t offset) {
    OVERLAPPED o = at(offset);
    UnlockFileEx(native(handle_), 0, 1, 0, &o);
}

}  // namespace RhSim
