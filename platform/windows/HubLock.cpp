// The hub lock on Windows: a named mutex in the session's namespace. Its holder writes its
// process id to a file in the temporary folder, for the message of a job that finds the hub busy.
// Only Win32-specific code belongs here.

#include "platform/HubLock.h"

#include <cstdio>
#include <string>

#include <windows.h>

namespace Tolvar::platform {

struct HubLock::Handle {
    HANDLE mutex = nullptr;
};

namespace {

std::wstring wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// GetTempPathW ends the folder with a backslash, so the file name is appended directly. Empty when
// the folder cannot be told.
std::wstring pidFile(const std::string& name) {
    wchar_t folder[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathW(MAX_PATH + 1, folder);
    if (n == 0 || n > MAX_PATH) return {};
    return std::wstring(folder) + L"tolvar-" + wide(name) + L".pid";
}

}  // namespace

HubLock::HubLock(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}

HubLock::~HubLock() {
    if (handle_ && handle_->mutex) {
        // A mutex belongs to the thread that acquired it, so the lock must be destroyed on the
        // thread that called tryTake.
        ReleaseMutex(handle_->mutex);
        CloseHandle(handle_->mutex);
    }
}

std::unique_ptr<HubLock> HubLock::tryTake(const std::string& name, std::string& error) {
    const std::wstring mutexName = L"Local\\tolvar-" + wide(name);
    // Opens the existing mutex when another process has already made it. Ownership comes from the
    // wait below, hence FALSE for the initial owner.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, mutexName.c_str());
    if (!mutex) {
        error = "cannot make the hub's lock (error " + std::to_string(GetLastError()) + ")";
        return nullptr;
    }
    const DWORD waited = WaitForSingleObject(mutex, 0);
    // WAIT_ABANDONED also grants ownership: the previous owner ended without releasing. A wait
    // that times out returns null and leaves `error` untouched.
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        CloseHandle(mutex);
        return nullptr;
    }
    const std::wstring file = pidFile(name);
    if (!file.empty()) {
        // CREATE_ALWAYS empties the file, so a shorter id leaves no digits of a longer one behind.
        // Failing to write it does not cost the lock.
        HANDLE f = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f != INVALID_HANDLE_VALUE) {
            const std::string pid = std::to_string(GetCurrentProcessId()) + "\n";
            DWORD written = 0;
            WriteFile(f, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
            CloseHandle(f);
        }
    }
    auto handle = std::make_unique<Handle>();
    handle->mutex = mutex;
    return std::unique_ptr<HubLock>(new HubLock(std::move(handle)));
}

// The file outlives the lock, so the id may be that of an earlier holder.
std::optional<uint64_t> HubLock::holder(const std::string& name) {
    const std::wstring file = pidFile(name);
    if (file.empty()) return std::nullopt;
    // Sharing for writing lets this open succeed while tryTake still has the file open.
    HANDLE f = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return std::nullopt;
    char text[32] = {};
    DWORD n = 0;
    // The last byte stays zero and ends the text. A failed or empty read leaves only zeros, which
    // parse as 0 and give no holder.
    ReadFile(f, text, sizeof text - 1, &n, nullptr);
    CloseHandle(f);
    const unsigned long long pid = std::strtoull(text, nullptr, 10);
    if (pid == 0) return std::nullopt;
    return pid;
}

}  // namespace Tolvar::platform
