#pragma once

// What the tool needs from the operating system beyond the standard library: whether standard
// output is a terminal and how wide it is, and the wide text of a path as the command line
// gave it. One file per platform (posix/, windows/) supplies them.

#include <optional>
#include <string>

namespace Tolvar::cli::sys {

/// Whether standard output is a terminal that can redraw a line in place.
bool stdoutIsTerminal();
/// The columns of the terminal on standard output; 80 when unknown.
int terminalWidth();
/// A path from the command line as wide text; empty when it is not valid in the command
/// line's encoding (UTF-8 on POSIX, the ANSI code page on Windows).
std::optional<std::wstring> widePath(const std::string& path);

}  // namespace Tolvar::cli::sys
