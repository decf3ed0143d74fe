#pragma once

// The two diagnostic channels of the conductor library. The debug trace carries the library's
// step-by-step messages; the console output carries its reports (the hub list, progress
// lines). By default the trace goes to the platform's debug channel (the debugger on Windows;
// none on Linux, where it is silent), or where the environment variable TOLVAR_DEBUG_TRACE
// sends it: "stderr", or a file the lines are appended to. The console goes to standard
// output. A host may take either channel over.

#include <functional>
#include <string_view>

#include "platform/CallingConvention.h"

namespace Tolvar {

/// Receives one line in UTF-8, without its line end. A line feed that belongs to the message
/// itself stays in it.
using LineSink = std::function<void(std::string_view utf8Line)>;

/// Sends every debug-trace line to `sink`; an empty sink restores the default writer.
TOLVAR_API void SetDebugTraceSink(LineSink sink);

/// Sends every console line to `sink`; an empty sink restores the default writer.
TOLVAR_API void SetConsoleSink(LineSink sink);

}  // namespace Tolvar
