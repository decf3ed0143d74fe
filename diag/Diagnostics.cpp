#include <mutex>
#include <utility>

#include "diag/Diagnostics.h"
#include "diag/Trace.h"
#include "platform/DebugOutput.h"
#include "platform/Utf8.h"

namespace Tolvar {

namespace {

// The progress function may write console lines from the hub library's own thread while the
// host thread traces, so each channel hands one whole line at a time to its sink.
struct Channel {
    std::mutex mutex;
    LineSink sink;

    void write(std::string_view line, void (*fallback)(std::string_view)) {
        std::lock_guard lock(mutex);
        if (sink) {
            sink(line);
        } else {
            fallback(line);
        }
    }

    void replace(LineSink replacement) {
        std::lock_guard lock(mutex);
        sink = std::move(replacement);
    }
};

Channel& traceChannel() {
    static Channel channel;
    return channel;
}

Channel& consoleChannel() {
    static Channel channel;
    return channel;
}

}  // namespace

void SetDebugTraceSink(LineSink sink) { traceChannel().replace(std::move(sink)); }

void SetConsoleSink(LineSink sink) { consoleChannel().replace(std::move(sink)); }

namespace diag {

void trace(std::string_view line) { traceChannel().write(line, platform::writeDebugLine); }

void console(std::string_view line) { consoleChannel().write(line, platform::writeConsoleLine); }

void consoleWide(std::wstring_view line) { console(platform::wideToUtf8(line)); }

std::string hexUpper(uint32_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    do {
        text.insert(text.begin(), kDigits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return text;
}

}  // namespace diag

}  // namespace Tolvar
