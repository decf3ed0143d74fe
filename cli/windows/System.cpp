// Only what differs on Windows belongs here.

#include "cli/System.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <io.h>
#include <utility>

#include "platform/Utf8.h"

namespace Tolvar::cli::sys {

bool stderrIsTerminal() {
    if (!_isatty(_fileno(stderr))) return false;
    // The bar is redrawn with VT sequences, which a console shows only when asked to.
    HANDLE out = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    return GetConsoleMode(out, &mode) &&
           SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

bool stdoutIsTerminal() {
    if (!_isatty(_fileno(stdout))) return false;
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    return GetConsoleMode(out, &mode) && SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

int terminalRows() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
        if (rows >= 5) return rows;
    }
    return 24;
}

int terminalWidth() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
        const int width = info.srWindow.Right - info.srWindow.Left + 1;
        if (width >= 20) return width;
    }
    return 80;
}

namespace {

volatile LONG interrupted = 0;
volatile LONG counting = 0;
volatile LONG holding = 0;

BOOL WINAPI onConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    if (holding) {
        InterlockedIncrement(&interrupted);
        // The process ends once this handler returns from a close event; the system waits a few
        // seconds for it, which is all the time the held step can be given.
        if (event == CTRL_CLOSE_EVENT) {
            while (holding) Sleep(50);
        }
        return TRUE;
    }
    if (counting) {
        InterlockedIncrement(&interrupted);
        return TRUE;
    }
    // The first event asks the work to stop; the second goes to the default handler, which ends
    // the process.
    return InterlockedExchange(&interrupted, 1) == 0 ? TRUE : FALSE;
}

}  // namespace

void watchInterrupts() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

bool interruptRequested() { return interrupted != 0; }

void countInterrupts() { InterlockedExchange(&counting, 1); }

void holdInterrupts(bool hold) { InterlockedExchange(&holding, hold ? 1 : 0); }

unsigned interruptCount() { return static_cast<unsigned>(interrupted); }

std::optional<std::vector<std::string>> utf8Arguments(int argc, char** argv) {
    // The narrow argv is in the ANSI code page, which lacks most of the characters a file name
    // may hold; the wide command line has them all.
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) {
        std::optional<std::string> arg = platform::strictUtf8(wide[i]);
        if (!arg) break;
        args.push_back(std::move(*arg));
    }
    LocalFree(wide);
    if (args.size() != static_cast<size_t>(count)) return std::nullopt;
    return args;
}

std::optional<std::wstring> widePath(const std::string& path) { return platform::strictWide(path); }

bool hubLibraryTakes(const std::wstring& path) {
    // As the library converts it: the thread's code page, no look-alikes.
    if (path.empty()) return true;
    BOOL lacking = FALSE;
    const int length = WideCharToMultiByte(CP_THREAD_ACP, WC_NO_BEST_FIT_CHARS, path.data(),
                                           static_cast<int>(path.size()), nullptr, 0, nullptr, &lacking);
    return length > 0 && !lacking;
}

std::optional<std::filesystem::path> filePath(const std::string& path) {
    if (auto wide = widePath(path)) return std::filesystem::path(*wide);
    return std::nullopt;
}

Utf8Console::Utf8Console() {
    DWORD mode = 0;
    const bool console = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) ||
                         GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode);
    const UINT codePage = GetConsoleOutputCP();
    if (console && codePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) previous_ = codePage;
}

Utf8Console::~Utf8Console() {
    // The console outlives the tool, and its other programs expect their code page back.
    if (previous_ != 0) SetConsoleOutputCP(previous_);
}

}  // namespace Tolvar::cli::sys
