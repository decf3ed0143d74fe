#include "platform/DebugOutput.h"

#include <cstdio>

namespace Tolvar::platform {

namespace {

void writeLine(std::FILE* stream, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace

// Linux has no debugger output channel; the trace goes to standard error, which a developer
// can watch or redirect without mixing it into the console output.
void writeDebugLine(std::string_view utf8Line) { writeLine(stderr, utf8Line); }

void writeConsoleLine(std::string_view utf8Line) { writeLine(stdout, utf8Line); }

}  // namespace Tolvar::platform
