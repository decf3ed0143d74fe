// Only what differs on Windows belongs here.

#include "package/System.h"

#include <windows.h>
#include <sddl.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include "package/Paths.h"

namespace Tolvar::package::sys {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

std::string utf8(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string text(static_cast<size_t>(length > 0 ? length : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length, nullptr, nullptr);
    return text;
}

std::optional<std::filesystem::path> environmentFolder(const wchar_t* variable) {
    const wchar_t* value = _wgetenv(variable);
    if (!value || !*value) return std::nullopt;
    return std::filesystem::path(value);
}

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

Handle handle(HANDLE raw) { return Handle(raw == INVALID_HANDLE_VALUE ? nullptr : raw); }

/// The SID of the user this process runs as, as SDDL text ("S-1-5-21-...").
std::wstring userSid() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) fail("cannot read the user's identity");
    const Handle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::unique_ptr<BYTE[]> buffer(new BYTE[size]);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.get(), size, &size)) fail("cannot read the user's identity");
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text)) {
        fail("cannot read the user's identity");
    }
    std::wstring sid(text);
    LocalFree(text);
    return sid;
}

// Locked instead of the file's bytes: Windows locks are mandatory, and a lock on the bytes
// themselves would make readers of the history fail while a line is written.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

}  // namespace

std::optional<std::filesystem::path> configHome() { return environmentFolder(L"APPDATA"); }

std::optional<std::filesystem::path> stateHome() { return environmentFolder(L"LOCALAPPDATA"); }

std::string hostName() {
    wchar_t name[256] = {};
    DWORD size = 255;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size) || size == 0) return "unknown";
    return utf8(std::wstring(name, size));
}

void writePrivateFile(const std::filesystem::path& path, std::string_view bytes) {
    // A protected access list that grants the user alone full access: nothing is inherited
    // from the folder, so no other account can open the file at any moment.
    const std::wstring sddl = L"D:P(A;;FA;;;" + userSid() + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        fail("cannot create " + toUtf8(path));
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const Handle file = handle(CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
    LocalFree(descriptor);
    if (!file) fail("cannot create " + toUtf8(path));
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size() || !FlushFileBuffers(file.get())) {
        const DWORD error = GetLastError();
        DeleteFileW(path.c_str());
        throw std::system_error(static_cast<int>(error), std::system_category(), "cannot write " + toUtf8(path));
    }
}

std::optional<std::string> readableByOthers(const std::filesystem::path&) { return std::nullopt; }

void appendLine(const std::filesystem::path& path, std::string_view line) {
    // With FILE_APPEND_DATA and no FILE_WRITE_DATA, every write lands at the end of the file.
    const Handle file = handle(CreateFileW(path.c_str(), GENERIC_READ | FILE_APPEND_DATA,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) fail("cannot open " + toUtf8(path));
    OVERLAPPED lock{};
    lock.OffsetHigh = kLockOffsetHigh;
    if (!LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &lock)) fail("cannot lock " + toUtf8(path));
    const auto unlock = [&] { UnlockFileEx(file.get(), 0, 1, 0, &lock); };
    LARGE_INTEGER size{};
    char last = '\n';
    DWORD read = 0;
    OVERLAPPED at{};
    bool ok = GetFileSizeEx(file.get(), &size);
    if (ok && size.QuadPart > 0) {
        at.Offset = static_cast<DWORD>(size.QuadPart - 1);
        at.OffsetHigh = static_cast<DWORD>((size.QuadPart - 1) >> 32);
        ok = ReadFile(file.get(), &last, 1, &read, &at) && read == 1;
    }
    if (!ok) {
        unlock();
        fail("cannot read " + toUtf8(path));
    }
    std::string text = last == '\n' ? std::string() : std::string("\n");
    text.append(line);
    DWORD written = 0;
    ok = WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
         written == text.size() && FlushFileBuffers(file.get());
    if (!ok) {
        const DWORD error = GetLastError();
        unlock();
        throw std::system_error(static_cast<int>(error), std::system_category(), "cannot write " + toUtf8(path));
    }
    unlock();
}

std::unique_ptr<HeldFile> HeldFile::tryHold(const std::filesystem::path& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) fail("cannot open " + toUtf8(path));
    OVERLAPPED lock{};
    lock.OffsetHigh = kLockOffsetHigh;
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &lock)) {
        const DWORD error = GetLastError();
        CloseHandle(file);
        if (error == ERROR_LOCK_VIOLATION) return nullptr;
        throw std::system_error(static_cast<int>(error), std::system_category(), "cannot lock " + toUtf8(path));
    }
    return std::unique_ptr<HeldFile>(new HeldFile(reinterpret_cast<intptr_t>(file), path));
}

// Closing the handle releases its lock.
HeldFile::~HeldFile() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

std::string HeldFile::read() const {
    const HANDLE file = reinterpret_cast<HANDLE>(handle_);
    std::string bytes;
    char buffer[4096];
    OVERLAPPED at{};
    for (uint64_t offset = 0;;) {
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &got, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF) return bytes;
            fail("cannot read " + toUtf8(path_));
        }
        if (got == 0) return bytes;
        bytes.append(buffer, got);
        offset += got;
    }
}

void HeldFile::replace(std::string_view bytes) {
    const HANDLE file = reinterpret_cast<HANDLE>(handle_);
    LARGE_INTEGER start{};
    DWORD written = 0;
    const bool ok = SetFilePointerEx(file, start, nullptr, FILE_BEGIN) && SetEndOfFile(file) &&
                    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                    written == bytes.size() && FlushFileBuffers(file);
    if (!ok) fail("cannot write " + toUtf8(path_));
}

}  // namespace Tolvar::package::sys
