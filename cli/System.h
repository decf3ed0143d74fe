#pragma once

// What the tool needs from the operating system beyond the standard library: whether standard
// output is a terminal and how wide it is, the command line and file paths as UTF-8, and the
// wide text of a path. One file per platform (posix/, windows/) supplies them.
//
// Text inside the tool is UTF-8 on every platform: the command line is read as UTF-8, paths
// are converted from it where a file is opened or handed to the library, and what the tool
// prints is UTF-8.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Tolvar::cli::sys {

/// Whether standard error, where progress goes, is a terminal that can redraw a line in place.
bool stderrIsTerminal();
/// The columns of the terminal on standard error; 80 when unknown.
int terminalWidth();
/// Whether standard output is a terminal (the station draws its table there).
bool stdoutIsTerminal();
/// The lines of the terminal; 24 when unknown.
int terminalRows();

/// From now on the first interrupt (Ctrl-C, SIGTERM, SIGHUP; on Windows the console's close and
/// break events too) only asks the work to stop at its next safe point; a second one ends the
/// process at once. A closed pipe on standard output no longer kills the process either: the
/// write fails and the work goes on.
void watchInterrupts();
/// Whether an interrupt asked the work to stop.
bool interruptRequested();
/// From now on no interrupt ends the process: each is counted, for a program (the station)
/// that answers the first and the second one itself.
void countInterrupts();
/// While `hold` is true, no interrupt ends the process either: each is counted and asks the work
/// to stop, for a step that must not be cut short (the PD update once the hub library runs it).
/// On Windows a console that closes meanwhile is held as long as the system lets it be.
void holdInterrupts(bool hold);
/// The interrupts so far.
unsigned interruptCount();
/// The command line of the process as UTF-8, the program first. POSIX: `argv` as it is (file
/// names are bytes there, whatever their encoding). Windows: the wide command line, converted,
/// so that any name can be given whatever the ANSI code page; empty when an argument holds a
/// lone surrogate, which has no UTF-8 form.
std::optional<std::vector<std::string>> utf8Arguments(int argc, char** argv);
/// A path from the command line as the file system takes it; empty when it is not valid text
/// (only on Windows, where a path must be UTF-8 to be converted).
std::optional<std::filesystem::path> filePath(const std::string& path);
/// A path from the command line as wide text for the library; empty when it is not valid UTF-8.
std::optional<std::wstring> widePath(const std::string& path);
/// Whether the hub library can be handed the path whole: on Windows the library converts it to
/// the ANSI code page of the thread, where a character the code page lacks becomes '?'.
bool hubLibraryTakes(const std::wstring& path);

/// While it lives, a Windows console on standard output or error shows UTF-8 text (it is set to
/// the UTF-8 code page and back); elsewhere it does nothing.
class Utf8Console {
public:
    Utf8Console();
    ~Utf8Console();
    Utf8Console(const Utf8Console&) = delete;
    Utf8Console& operator=(const Utf8Console&) = delete;

private:
    [[maybe_unused]] unsigned int previous_ = 0;  // the code page before, 0 when unchanged (Windows)
};

}  // namespace Tolvar::cli::sys
