// Only what differs on Windows belongs here: CreateProcessW with pipes read through
// PeekNamedPipe, a process group of the child's own, and CTRL_BREAK_EVENT as its interrupt.

#include "station/Process.h"

#include <optional>
#include <stdexcept>

#include <windows.h>

#include "platform/Utf8.h"

namespace Tolvar::station {

namespace {

/// One argument quoted as CommandLineToArgvW reads it back.
std::wstring quoted(const std::wstring& arg) {
    // Backslashes count as escapes only where a quote follows them, so a run of them is held back
    // in slashes until the next character shows how to write it. An empty argument is quoted too,
    // or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        // Before a quote the run is doubled and one more backslash escapes the quote itself: a\"b
        // becomes a\\\"b inside the outer quotes. Before other characters the run is copied as it
        // is.
        out.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
        slashes = 0;
        out += c;
    }
    out.append(2 * slashes, L'\\');
    return out + L"\"";
}

// Owns both handles in info and the read ends of the two pipes from construction on.
class ChildProcess final : public Job {
public:
    ChildProcess(PROCESS_INFORMATION info, HANDLE out, HANDLE err) : info_(info), out_(out), err_(err) {}
    ~ChildProcess() override {
        if (!code_) {
            // Termination is only requested here; the wait makes sure the child is gone before its
            // handles are closed.
            TerminateProcess(info_.hProcess, 1);
            WaitForSingleObject(info_.hProcess, INFINITE);
        }
        CloseHandle(info_.hProcess);
        CloseHandle(info_.hThread);
        CloseHandle(out_);
        CloseHandle(err_);
    }

    // Never waits for output. Both pipes are emptied on each call, because a child blocks once a
    // pipe it writes to is full. An unfinished line stays in outText_ until a later call finds its
    // newline.
    std::vector<std::string> readLines() override {
        drain(err_, errText_);
        drain(out_, outText_);
        std::vector<std::string> lines;
        for (size_t end; (end = outText_.find('\n')) != std::string::npos;) {
            std::string line = outText_.substr(0, end);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(std::move(line));
            outText_.erase(0, end + 1);
        }
        return lines;
    }

    std::optional<int> exitCode() override {
        if (code_) return code_;
        // A wait of zero polls. The wait decides, not the code, since a process may itself exit
        // with the value of STILL_ACTIVE.
        if (WaitForSingleObject(info_.hProcess, 0) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 1;
        GetExitCodeProcess(info_.hProcess, &code);
        code_ = static_cast<int>(code);
        return code_;
    }

    void interrupt() override {
        // The process id names the group as well, because startProcess creates the child with
        // CREATE_NEW_PROCESS_GROUP.
        if (!code_) GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, info_.dwProcessId);
    }

private:
    static void drain(HANDLE pipe, std::string& into) {
        for (;;) {
            DWORD available = 0;
            if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) return;
            char buffer[8192];
            DWORD n = 0;
            // Asking for no more than is available keeps ReadFile from blocking: 10000 waiting
            // bytes are read as 8192, then 1808.
            if (!ReadFile(pipe, buffer, available < sizeof buffer ? available : sizeof buffer, &n, nullptr) || n == 0) {
                return;
            }
            into.append(buffer, n);
        }
    }

    PROCESS_INFORMATION info_;
    HANDLE out_;
    HANDLE err_;
    std::string outText_;
    std::string errText_;
    std::optional<int> code_;
};

}  // namespace

std::unique_ptr<Job> startProcess(const std::vector<std::string>& argv) {
    std::wstring line;
    for (const std::string& arg : argv) {
        const std::optional<std::wstring> wide = platform::strictWide(arg);
        if (!wide) throw std::runtime_error("cannot start " + argv[0] + ": an argument is not valid UTF-8");
        line += (line.empty() ? L"" : L" ") + quoted(*wide);
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0) || !CreatePipe(&errRead, &errWrite, &inherit, 0)) {
        throw std::runtime_error("cannot make the pipes of a job");
    }
    // The child should inherit the write ends only, so the read ends lose the inherit flag before
    // it starts.
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    PROCESS_INFORMATION info{};
    // CreateProcessW may write to the command line, hence the mutable buffer from data().
    const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP,
                                        nullptr, nullptr, &startup, &info);
    // While this process holds a write end, the pipe cannot report that the child has closed its
    // own.
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (!started) {
        CloseHandle(outRead);
        CloseHandle(errRead);
        throw std::runtime_error("cannot start " + argv[0] + " (error " + std::to_string(GetLastError()) + ")");
    }
    return std::make_unique<ChildProcess>(info, outRead, errRead);
}

std::string selfPath() {
    wchar_t path[32768];
    const DWORD n = GetModuleFileNameW(nullptr, path, 32768);
    if (n == 0) return "tolvar.exe";
    const std::optional<std::string> utf8 = platform::strictUtf8(std::wstring_view(path, n));
    if (!utf8) throw std::runtime_error("the path of the running program is not valid Unicode text");
    return *utf8;
}

}  // namespace Tolvar::station
