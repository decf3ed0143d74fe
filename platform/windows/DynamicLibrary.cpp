// Win32 primitives of dynamic loading. Only Win32-specific code belongs here; what every
// platform shares is in platform/DynamicLibrary.cpp.
//
// A bare name is never handed to LoadLibraryW: its search order includes the working
// directory, so a RhHubAPI.dll planted there would run inside the host. A bare name is looked
// for instead by full path in the folder of the module that holds this code (tolvar.dll, or
// the program it is linked into), then in the safe default folders only: the application's
// folder, System32 and the folders added with AddDllDirectory, never the working directory or
// PATH.

#include "platform/DynamicLibrary.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/Utf8.h"

namespace Tolvar::platform {

namespace {

// Longest path the wide Win32 functions accept, in characters.
constexpr DWORD kLongestPath = 32768;

bool hasFolder(const std::wstring& name) { return name.find_first_of(L"\\:") != std::wstring::npos; }

// Full path of the folder of the module that holds this function, with its trailing
// separator; empty when it cannot be told.
std::wstring ownFolder() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&ownFolder), &self)) {
        return {};
    }
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        // A result that fills the buffer was cut short.
        if (path.size() >= kLongestPath) return {};
        path.resize(path.size() * 2);
    }
    const size_t separator = path.find_last_of(L'\\');
    if (separator == std::wstring::npos) return {};
    path.resize(separator + 1);
    return path;
}

// A relative path with a folder is taken from the working directory, as the caller wrote it;
// LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR needs the full form.
std::wstring fullPath(const std::wstring& path) {
    std::wstring full(kLongestPath, L'\0');
    const DWORD length =
        GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0 || length >= full.size()) return path;
    full.resize(length);
    return full;
}

// What the file at `path` was built for, when there is one: a DLL of the other word size fails
// with no more than "bad EXE format".
LibraryFormat formatOfFile(const std::wstring& path) {
    std::FILE* file = _wfopen(path.c_str(), L"rb");
    const LibraryFormat format = readLibraryFormat(file);
    if (file) std::fclose(file);
    return format;
}

// "<path>: <the system's message> (error N)", for the reason of a failed open, and the format
// of the file at `path`.
void recordFailure(const std::wstring& path, DWORD error) {
    wchar_t* message = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<LPWSTR>(&message), 0, nullptr);
    std::wstring text = path + L": ";
    if (length > 0 && message) text.append(message, length);
    if (message) LocalFree(message);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
        text.pop_back();
    }
    text += L" (error " + std::to_wstring(error) + L")";
    recordOpenError(wideToUtf8(text), hasFolder(path) ? formatOfFile(path) : LibraryFormat{});
}

HMODULE loadFile(const std::wstring& path, DWORD flags) {
    // A missing file or dependency must come back as a null handle, not as an error box.
    DWORD previousMode = 0;
    const bool modeSet =
        SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode);
    HMODULE library = LoadLibraryExW(path.c_str(), nullptr, flags);
    const DWORD error = library ? 0 : GetLastError();
    if (modeSet) SetThreadErrorMode(previousMode, nullptr);
    if (!library) recordFailure(path, error);
    return library;
}

// The hub library's own dependencies are looked for beside it and in the safe folders.
constexpr DWORD kBesideItAndSafeFolders =
    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;

void* systemOpen(const wchar_t* fileName) {
    std::wstring name(fileName);
    std::replace(name.begin(), name.end(), L'/', L'\\');
    if (hasFolder(name)) return loadFile(fullPath(name), kBesideItAndSafeFolders);

    const std::wstring folder = ownFolder();
    if (!folder.empty()) {
        if (HMODULE library = loadFile(folder + name, kBesideItAndSafeFolders)) return library;
    }
    // Only the safe folders are left; the reason given stays the one for the own folder.
    HMODULE library = LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (library) {
        recordOpenError({});
        return library;
    }
    if (folder.empty()) recordFailure(name, GetLastError());
    return nullptr;
}

void* systemSymbol(void* library, const char* exportName) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), exportName));
}

void systemClose(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

constexpr LoaderPrimitives kSystemLoader{systemOpen, systemSymbol, systemClose};

}  // namespace

const LoaderPrimitives& systemLoader() { return kSystemLoader; }

const char* conductorLibraryName() { return "tolvar.dll"; }

bool isFullPath(std::wstring_view path) {
    const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    const auto letter = [](wchar_t c) {
        return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
    };
    // C:\folder\file: a drive and its root. Not C:file, which is relative to the drive's
    // working directory, nor \file, relative to the working directory's drive.
    if (path.size() >= 3 && letter(path[0]) && path[1] == L':' && separator(path[2])) return true;
    // \\server\share\file, and the device forms \\?\ and \\.\ .
    return path.size() >= 3 && separator(path[0]) && separator(path[1]);
}

}  // namespace Tolvar::platform
