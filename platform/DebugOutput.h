#pragma once

#include <string_view>

namespace Tolvar::platform {

/// Default debug-trace writer: one line to the platform's debug channel.
void writeDebugLine(std::string_view utf8Line);

/// Default console writer: one line to standard output, flushed.
void writeConsoleLine(std::string_view utf8Line);

}  // namespace Tolvar::platform
