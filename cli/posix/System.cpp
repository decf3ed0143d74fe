/*
 * Answers what the tool asks of a POSIX system: terminals, window size, arguments, paths and
 * requests to stop. The signal handler changes one counter according to two mode flags, and the
 * query functions read that counter, so watchInterrupts has to run before they can report
 * anything.
 */
#include "cli/System.h"

#include <csignal>

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/Utf8.h"

namespace Tolvar::cli::sys {

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

int terminalRows() {
    winsize size{};
    // Standard error is asked when standard output is redirected or its window has fewer than 5
    // rows; if neither serves, the answer is 24.
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_row >= 5) return size.ws_row;
    }
    return 24;
}

int terminalWidth() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20) return size.ws_col;
    return 80;
}

namespace {

volatile std::sig_atomic_t interrupted = 0;
volatile std::sig_atomic_t counting = 0;
volatile std::sig_atomic_t holding = 0;

void onInterrupt(int signal) {
    // While either flag is set signals only add up: three leave the counter at 3 and the process
    // alive. Once a hold ends with the counter above 0, and counting is not set, the next signal
    // ends the process.
    if (counting || holding) {
        interrupted = interrupted + 1;
        return;
    }
    if (interrupted) {
        // The second interrupt: the person wants out now.
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        // The signal is blocked while its own handler runs, so the raised one takes its default
        // action after this return.
        return;
    }
    interrupted = 1;
}

}  // namespace

void watchInterrupts() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // A station starts its jobs with these blocked until now, so that none arrives before the
    // handlers above: one that came meanwhile is delivered here, to them.
    sigset_t stops;
    sigemptyset(&stops);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
    ::sigprocmask(SIG_UNBLOCK, &stops, nullptr);
}

bool interruptRequested() { return interrupted != 0; }

void countInterrupts() { counting = 1; }

void holdInterrupts(bool hold) { holding = hold ? 1 : 0; }

unsigned interruptCount() { return static_cast<unsigned>(interrupted); }

// Arguments are plain bytes here and pass unchanged, so the result always holds a value.
std::optional<std::vector<std::string>> utf8Arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

std::optional<std::filesystem::path> filePath(const std::string& path) { return std::filesystem::path(path); }

bool hubLibraryTakes(const std::wstring&) { return true; }  // it gets UTF-8 back

Utf8Console::Utf8Console() = default;
Utf8Console::~Utf8Console() = default;

std::optional<std::wstring> widePath(const std::string& path) { return platform::strictWide(path); }

}  // namespace Tolvar::cli::sys
