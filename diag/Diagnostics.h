#pragma once

// The two diagnostic channels of the conductor library. The debug trace carries the library's
// step-by-step messages; the console output carries its reports (the hub list, progress
// lines). By default the trace goes to the platform's debug channel (standard error on Linux)
// and the console to standard output; a host may take either channel over.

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
