#include "platform/DebugOutput.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Tolvar::platform {

namespace {

void writeLine(std::FILE* stream, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// POSIX has no debugger output channel, and a library must not write into its host's standard
// error unasked: the trace is silent unless TOLVAR_DEBUG_TRACE names "stderr" or a file, to
// which the lines are appended. Read once, at the first line; a file that cannot be opened
// leaves the trace silent.
std::FILE* traceTarget() {
    static std::FILE* const target = []() -> std::FILE* {
        const char* named = std::getenv("TOLVAR_DEBUG_TRACE");
        if (!named || !*named) return nullptr;
        if (std::strcmp(named, "stderr") == 0) return stderr;
        return std::fopen(named, "a");
    }();
    return target;
}

}  // namespace

void writeDebugLine(std::string_view utf8Line) {
    if (std::FILE* target = traceTarget()) writeLine(target, utf8Line);
}

void writeConsoleLine(std::string_view utf8Line) { writeLine(stdout, utf8Line); }

}  // namespace Tolvar::platform
