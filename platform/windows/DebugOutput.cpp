// Win32 diagnostic writers. Only Win32-specific code belongs here.
//
// The trace goes to the attached debugger (or a viewer such as DebugView) through
// OutputDebugStringW, so that no character is lost to the ANSI code page on the way; when
// TOLVAR_DEBUG_TRACE names "stderr" or a file, it goes there instead, in UTF-8. Console
// lines go to standard output as UTF-8; when standard output is a console window they are
// written to it as UTF-16 instead, which shows them right whatever the console's code page.

#include "platform/DebugOutput.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <optional>
#include <string>

#include "platform/Utf8.h"

namespace Tolvar::platform {

namespace {

// The console behind standard output, or null when it goes to a file or a pipe.
HANDLE consoleOfStdout() {
    const intptr_t handle = _get_osfhandle(_fileno(stdout));
    if (handle == -1 || handle == -2) return nullptr;
    DWORD mode = 0;
    HANDLE h = reinterpret_cast<HANDLE>(handle);
    return GetConsoleMode(h, &mode) ? h : nullptr;
}

// Where TOLVAR_DEBUG_TRACE sends the trace: standard error, a file the lines are appended to
// (its name read as wide text, so any name works), or null for the debugger. Read once, at the
// first line; a file that cannot be opened leaves the trace with the debugger.
std::FILE* traceTarget() {
    static std::FILE* const target = []() -> std::FILE* {
        const wchar_t* named = _wgetenv(L"TOLVAR_DEBUG_TRACE");
        if (!named || !*named) return nullptr;
        if (std::wcscmp(named, L"stderr") == 0) return stderr;
        return _wfopen(named, L"ab");
    }();
    return target;
}

}  // namespace

void writeDebugLine(std::string_view utf8Line) {
    if (std::FILE* target = traceTarget()) {
        std::fwrite(utf8Line.data(), 1, utf8Line.size(), target);
        std::fputc('\n', target);
        std::fflush(target);
        return;
    }
    // A line that is not well-formed UTF-8 goes out as its bytes rather than not at all.
    std::optional<std::wstring> line = strictWide(utf8Line);
    if (!line) {
        OutputDebugStringA((std::string(utf8Line) + '\n').c_str());
        return;
    }
    *line += L'\n';
    OutputDebugStringW(line->c_str());
}

void writeConsoleLine(std::string_view utf8Line) {
    // Whatever the host wrote through the C runtime comes first.
    std::fflush(stdout);
    // To a console window as UTF-16; a line that is not well-formed UTF-8 as its bytes.
    HANDLE console = consoleOfStdout();
    if (std::optional<std::wstring> line = console ? strictWide(utf8Line) : std::nullopt) {
        *line += L'\n';
        DWORD written = 0;
        WriteConsoleW(console, line->data(), static_cast<DWORD>(line->size()), &written, nullptr);
        return;
    }
    std::fwrite(utf8Line.data(), 1, utf8Line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace Tolvar::platform
