#pragma once

#include <string_view>

namespace Tolvar::platform {

/// Default debug-trace writer: one line to where TOLVAR_DEBUG_TRACE sends it ("stderr", or a
/// file the line is appended to); without the variable, to the platform's debug channel (the
/// debugger on Windows; none on POSIX, where the trace is then silent).
void writeDebugLine(std::string_view utf8Line);

/// Default console writer: one line to standard output, flushed.
void writeConsoleLine(std::string_view utf8Line);

}  // namespace Tolvar::platform
