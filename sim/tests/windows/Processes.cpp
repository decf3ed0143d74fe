// The test support's system calls on Windows: the loader, temporary folders, child processes
// and the capture of stderr. Only Win32-specific code belongs here.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "sim/tests/SimHost.h"

namespace RhSimTest {

namespace {

/// One argument as CreateProcess's parser reads it back: quoted, with the backslashes before a
/// quote doubled.
std::wstring quoted(const std::wstring& arg) {
    std::wstring out = L"\"";
    // Backslashes are held back until the next character is known, because their meaning depends
    // on whether a quote follows.
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Before a quote, n backslashes become 2n + 1, the last one escaping the quote; before
        // another character they stay n. One backslash and a quote thus give three backslashes and
        // the quote, while a\b is unchanged.
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, L'\\');
    return out + L"\"";
}

}  // namespace

void* openLibrary(const char* path, std::string& error) {
    HMODULE library = LoadLibraryW(std::filesystem::path(path).c_str());
    if (!library) error = "LoadLibraryW failed with error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(library);
}

void* librarySymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

std::filesystem::path newTemporaryFolder(const std::string& prefix) {
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const auto folder = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(random()));
        std::error_code ec;
        // create_directory returns false for a folder that already exists, so the caller gets only
        // a folder made by this call. After 16 failed attempts the result is an empty path.
        if (std::filesystem::create_directory(folder, ec)) return folder;
    }
    return {};
}

int runProgram(const std::vector<std::string>& argv, std::string& output) {
    const std::filesystem::path out = newTemporaryFolder("rhhub-sim-run") / "output";
    // The child can write to the file only if the handle is inheritable and CreateProcessW is told
    // to inherit handles; both are set here.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE file = CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    std::wstring line;
    for (const std::string& a : argv) line += (line.empty() ? L"" : L" ") + quoted(std::filesystem::path(a).wstring());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = file;
    startup.hStdError = file;
    PROCESS_INFORMATION child{};
    // Stays in place if the process cannot be created, and turns back into -1 in the final cast.
    DWORD code = static_cast<DWORD>(-1);
    // CreateProcessW may write into its command line, so it gets the string's own buffer and not a
    // constant.
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child)) {
        WaitForSingleObject(child.hProcess, INFINITE);
        GetExitCodeProcess(child.hProcess, &code);
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
    }
    CloseHandle(file);
    std::ifstream in(out, std::ios::binary);
    output.assign(std::istreambuf_iterator<char>(in), {});
    // The console's line ends, as the tool wrote them.
    for (size_t at; (at = output.find("\r\n")) != std::string::npos;) output.erase(at, 1);
    // Windows does not delete a file that this stream still holds open, so it is closed before the
    // folder is removed.
    in.close();
    std::error_code ec;
    std::filesystem::remove_all(out.parent_path(), ec);
    return static_cast<int>(code);
}

StderrCapture::StderrCapture() {
    file_ = newTemporaryFolder("rhhub-sim-stderr") / "stderr";
    const int fd = _wopen(file_.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0644);
    // Sends text buffered so far to the old target before descriptor 2 changes.
    std::fflush(stderr);
    saved_ = _dup(2);
    _dup2(fd, 2);
    _close(fd);
}

StderrCapture::~StderrCapture() {
    std::fflush(stderr);
    // Replacing descriptor 2 also closes the capture file's last descriptor in this process, which
    // must happen before the file can be deleted.
    _dup2(saved_, 2);
    _close(saved_);
    std::error_code ec;
    std::filesystem::remove_all(file_.parent_path(), ec);
}

}  // namespace RhSimTest
