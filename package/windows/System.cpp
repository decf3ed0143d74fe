// Only what differs on Windows belongs here.

#include "package/System.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "package/Paths.h"
#include "platform/Utf8.h"

namespace Tolvar::package::sys {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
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

/// An account's name or SID for a message; one that is not valid text shows as "unknown".
std::string utf8(const std::wstring& wide) { return platform::strictUtf8(wide).value_or("unknown"); }

/// The user this process runs as: its TOKEN_USER, which holds its SID.
std::unique_ptr<BYTE[]> tokenUser() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) fail("cannot read the user's identity");
    const Handle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::unique_ptr<BYTE[]> buffer(new BYTE[size]);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.get(), size, &size)) fail("cannot read the user's identity");
    return buffer;
}

PSID sidOf(const std::unique_ptr<BYTE[]>& user) { return reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid; }

/// A SID as SDDL text ("S-1-5-21-...").
std::wstring sidText(PSID sid) {
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return L"(unknown SID)";
    std::wstring result(text);
    LocalFree(text);
    return result;
}

/// The SID of the user this process runs as, as SDDL text.
std::wstring userSid() { return sidText(sidOf(tokenUser())); }

/// An account's name ("BUILTIN\Users"), or its SID when it has none here.
std::string account(PSID sid) {
    wchar_t name[256];
    wchar_t domain[256];
    DWORD nameSize = 256;
    DWORD domainSize = 256;
    SID_NAME_USE use;
    if (!LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) return utf8(sidText(sid));
    return utf8(domainSize ? std::wstring(domain) + L"\\" + name : std::wstring(name));
}

/// An account as a person reads it: "BUILTIN\Users (S-1-5-32-545)".
std::string accountName(PSID sid) {
    const std::string text = utf8(sidText(sid));
    const std::string name = account(sid);
    return name == text ? text : name + " (" + text + ")";
}

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
    BYTE buffer[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buffer;
    return CreateWellKnownSid(type, nullptr, buffer, &size) && EqualSid(sid, buffer);
}

/// The user, the system and the administrators, who may change a trusted key; and the
/// stand-ins for a file's owner, which is checked on its own.
bool mayChangeTrust(PSID sid, PSID user) {
    return EqualSid(sid, user) || isWellKnown(sid, WinLocalSystemSid) ||
           isWellKnown(sid, WinBuiltinAdministratorsSid) || isWellKnown(sid, WinCreatorOwnerSid) ||
           isWellKnown(sid, WinCreatorOwnerRightsSid);
}

// Rights that let an account change what a file says, add a file to a folder, or give itself
// those rights.
constexpr ACCESS_MASK kChangeRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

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
    return platform::strictUtf8(std::wstring_view(name, size)).value_or("unknown");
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

std::optional<Exposure> changeableByOthers(const std::filesystem::path& path) {
    PSID owner = nullptr;
    PACL access = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                               OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                               nullptr, &access, nullptr, &descriptor);
    // Built in steps: gcc 12 misreads a '"' + text + '"' as an overlapping copy.
    std::string quoted = toUtf8(path);
    quoted.insert(quoted.begin(), '"');
    quoted.push_back('"');
    if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return std::nullopt;
    if (status != ERROR_SUCCESS) {
        const std::string reason = std::system_category().message(static_cast<int>(status));
        return Exposure{"cannot be checked for who may change it (" + reason + ")",
                        "let yourself read its permissions (icacls " + quoted + ")"};
    }
    const std::unique_ptr<void, decltype(&LocalFree)> release(descriptor, &LocalFree);
    const std::unique_ptr<BYTE[]> token = tokenUser();
    const PSID user = sidOf(token);
    std::vector<std::string> problems;
    std::vector<std::string> remedies;
    if (owner && !mayChangeTrust(owner, user)) {
        problems.push_back("belongs to " + accountName(owner));
        remedies.push_back("icacls " + quoted + " /setowner \"" + account(user) + "\"");
    }
    if (!access) {
        // No access list at all, as on FAT: every account may do anything with it.
        problems.push_back("has no access list, so every account may change it");
        remedies.push_back("keep it on an NTFS drive, in your own profile");
    } else {
        std::string accounts;
        std::string sids;
        for (DWORD i = 0; i < access->AceCount; ++i) {
            void* entry = nullptr;
            if (!GetAce(access, i, &entry)) continue;
            const auto* header = static_cast<const ACE_HEADER*>(entry);
            // An entry that is only passed on to what the folder holds does not apply to it.
            if (header->AceFlags & INHERIT_ONLY_ACE) continue;
            const bool allows =
                header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
            if (!allows) continue;
            const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
            const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
            if (!(allowed->Mask & kChangeRights) || mayChangeTrust(sid, user)) continue;
            accounts += (accounts.empty() ? "" : ", ") + accountName(sid);
            sids += " *" + utf8(sidText(sid));
        }
        if (!accounts.empty()) {
            problems.push_back("can be changed by " + accounts);
            remedies.push_back("icacls " + quoted + " /inheritance:d && icacls " + quoted + " /remove:g" + sids);
        }
    }
    if (problems.empty()) return std::nullopt;
    Exposure exposure{problems[0], remedies[0]};
    for (size_t i = 1; i < problems.size(); ++i) {
        exposure.problem += " and " + problems[i];
        exposure.remedy += " && " + remedies[i];
    }
    return exposure;
}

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
