// Only what differs on Windows belongs here.

#include "cli/System.h"

#include <windows.h>

#include <cstdio>
#include <io.h>

namespace Tolvar::cli::sys {

bool stdoutIsTerminal() {
    if (!_isatty(_fileno(stdout))) return false;
    // The bar is redrawn with VT sequences, which a console shows only when asked to.
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    return GetConsoleMode(out, &mode) &&
           SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

int terminalWidth() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        const int width = info.srWindow.Right - info.srWindow.Left + 1;
        if (width >= 20) return width;
    }
    return 80;
}

std::optional<std::wstring> widePath(const std::string& path) {
    // The narrow command line is in the ANSI code page.
    if (path.empty()) return std::wstring();
    const int length = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path.data(),
                                           static_cast<int>(path.size()), nullptr, 0);
    if (length <= 0) return std::nullopt;
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()),
                        wide.data(), length);
    return wide;
}

}  // namespace Tolvar::cli::sys
